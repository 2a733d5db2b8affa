#!/usr/bin/env bash
# Installs what building and testing quandor needs on a fresh Debian machine,
# from Debian's own packages: the codec libraries the package links, and
# GDCM's command-line tools, which the tests use as an independent encoder
# and decoder, and OpenJPH's, which make the HTJ2K test streams.
set -euo pipefail
sudo_cmd=""
if [ "$(id -u)" != "0" ]; then sudo_cmd="sudo"; fi
$sudo_cmd apt-get update
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
  r-base-dev r-cran-rcpp r-cran-cli r-cran-rlang r-cran-testthat r-cran-withr r-cran-jsonlite r-cran-xml2 \
  r-cran-knitr r-cran-rmarkdown pandoc qpdf \
  cmake make g++ googletest libgtest-dev python3 zlib1g-dev python3-nibabel python3-pydicom clang libclang-rt-dev \
  r-cran-future r-cran-future.batchtools r-cran-batchtools \
  slurmctld slurmd slurm-client munge \
  pkg-config libjpeg62-turbo-dev libopenjp2-7-dev libcharls-dev devscripts \
  libgdcm-tools openjph-tools
# A locale whose decimal point is a comma, so the tests that read numbers
# under such a locale run instead of skipping.
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends locales
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $sudo_cmd sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $sudo_cmd tee -a /etc/locale.gen > /dev/null
  $sudo_cmd locale-gen
fi
