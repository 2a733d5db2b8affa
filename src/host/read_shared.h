// Pieces of the header and tag value readers shared by the one-file entry
// points and the threaded batch readers: the same parse, the same tables.
#pragma once
#include <Rcpp.h>
#include <string>

#include "dataset/dataset.h"

quandor::DcmParseOptions header_parse_options(bool recursive, bool stop_at_pixel_data);
SEXP header_frame(const quandor::DcmParsedFile& file, const std::string& path, bool recursive, bool raw_text);
quandor::DcmParsedFile parse_for_tag_values(const std::string& path);
SEXP tag_values_vector(const quandor::DcmParsedFile& file, const Rcpp::CharacterVector& tags, bool raw_text);
