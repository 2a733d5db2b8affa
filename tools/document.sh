#!/usr/bin/env bash
# Regenerates NAMESPACE and man/ from the roxygen comments in R/ (sources only,
# nothing is compiled).
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_source)'
