#!/usr/bin/env bash
# Installs what building and testing quandor needs on a fresh Debian machine,
# from Debian's own packages: the codec libraries the package links, and
# GDCM's command-line tools, which the tests use as an independent encoder
# and decoder.
set -euo pipefail
sudo_cmd=""
if [ "$(id -u)" != "0" ]; then sudo_cmd="sudo"; fi
$sudo_cmd apt-get update
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
  r-base-dev r-cran-rcpp r-cran-cli r-cran-testthat r-cran-withr r-cran-jsonlite r-cran-xml2 \
  cmake make g++ googletest libgtest-dev python3 \
  pkg-config libjpeg62-turbo-dev libopenjp2-7-dev libcharls-dev zlib1g-dev \
  libgdcm-tools
