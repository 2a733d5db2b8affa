// Routine table and .Call wrappers, in the shape Rcpp generates for exported
// functions: argument conversion, R's RNG scope, and every C++ failure turned
// into a classed R error by BEGIN_RCPP / QUANDOR_END (host/r_error.h), whose
// argument is the kind of the routine's own failures. It sits at the top of
// src/ because R expects a source file there; like host/, it may see R.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "host/entries.h"
#include "host/r_error.h"
#include "writer/writer.h"

// Reached from R through .Call with one argument: the path is converted to std::string, passed to
// cpp_dcm_to_xml, and the returned value is turned back into an R object by Rcpp::wrap. Because
// the conversion also runs inside BEGIN_RCPP, an exception from it is raised in R as well, classed
// Format.
RcppExport SEXP _quandor_cpp_dcm_to_xml(SEXP pathSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // RNGScope reads R's random number state when it is built and writes it back when it is
    // destroyed. It is declared before the call so that the state is put back only after the
    // result exists, at the end of the block.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Rcpp accepts only a single string here. NULL, a number or a vector of length two throws
    // inside the try block, and cpp_dcm_to_xml is never reached.
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dcm_to_xml(path));
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// The same shape as the XML wrapper, calling cpp_dcm_to_json. CallEntries registers it with one
// argument, the number of SEXP parameters here.
RcppExport SEXP _quandor_cpp_dcm_to_json(SEXP pathSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dcm_to_json(path));
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// Both paths are plain strings converted in SEXP order. That order must match the positional
// arguments of the .Call on the R side, since a swapped pair would still convert without error.
RcppExport SEXP _quandor_cpp_dcm_extract_pdf(SEXP input_pathSEXP, SEXP output_pathSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type input_path(input_pathSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type output_path(output_pathSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dcm_extract_pdf(input_path, output_path));
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// Five arguments, registered with 5 in CallEntries. Failures are classed Pixels rather than
// Format, unlike the three conversions above.
RcppExport SEXP _quandor_cpp_dcm_transcode_rle(SEXP input_pathSEXP, SEXP output_pathSEXP, SEXP compressSEXP,
                                               SEXP syntaxSEXP, SEXP keep_sequencesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type input_path(input_pathSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type output_path(output_pathSEXP);
    Rcpp::traits::input_parameter<bool>::type compress(compressSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type syntax(syntaxSEXP);
    Rcpp::traits::input_parameter<bool>::type keep_sequences(keep_sequencesSEXP);
    // The arguments are passed in the order they were converted. compress and keep_sequences are
    // both bool, so swapping them would still compile.
    rcpp_result_gen = Rcpp::wrap(cpp_dcm_transcode_rle(input_path, output_path, compress, syntax, keep_sequences));
    return rcpp_result_gen;
QUANDOR_END(Pixels)
}

// frame arrives as an int; Rcpp converts an R double or integer to it. Which frame number means
// what is left to cpp_read_dicom_pixels, as no range check is made here.
RcppExport SEXP _quandor_cpp_read_dicom_pixels(SEXP pathSEXP, SEXP frameSEXP, SEXP rescaleSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    Rcpp::traits::input_parameter<int>::type frame(frameSEXP);
    Rcpp::traits::input_parameter<bool>::type rescale(rescaleSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_read_dicom_pixels(path, frame, rescale));
    return rcpp_result_gen;
QUANDOR_END(Pixels)
}

// Takes the same three arguments as the wrapper above and differs only in the function it calls,
// so both are registered with 3.
RcppExport SEXP _quandor_cpp_read_dicom_pixels_int(SEXP pathSEXP, SEXP frameSEXP, SEXP rescaleSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    Rcpp::traits::input_parameter<int>::type frame(frameSEXP);
    Rcpp::traits::input_parameter<bool>::type rescale(rescaleSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_read_dicom_pixels_int(path, frame, rescale));
    return rcpp_result_gen;
QUANDOR_END(Pixels)
}

// cpp_vexil_init returns nothing, so there is no result object, and R_NilValue is returned, which
// R sees as NULL.
RcppExport SEXP _quandor_cpp_vexil_init() {
BEGIN_RCPP
    Rcpp::RNGScope rcpp_rngScope_gen;
    cpp_vexil_init();
    return R_NilValue;
QUANDOR_END(Format)
}

// Shaped like the init wrapper. An exception thrown during cleanup is still caught by BEGIN_RCPP
// and raised in R instead of escaping as a C++ exception.
RcppExport SEXP _quandor_cpp_vexil_cleanup() {
BEGIN_RCPP
    Rcpp::RNGScope rcpp_rngScope_gen;
    cpp_vexil_cleanup();
    return R_NilValue;
QUANDOR_END(Format)
}

// No arguments. The version value is converted with Rcpp::wrap like the other results.
RcppExport SEXP _quandor_cpp_vexil_version() {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    rcpp_result_gen = Rcpp::wrap(cpp_vexil_version());
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// cpp_deid_table already returns a SEXP, so it is handed back as is. There is no wrap and no
// RNGScope, so R's random number state is not read or written around this call.
RcppExport SEXP _quandor_cpp_deid_table() {
BEGIN_RCPP
    return cpp_deid_table();
QUANDOR_END(Format)
}

// The query is one string. Failures are classed Argument, the kind shared with tag resolution, UID
// lookup and the echo routines below.
RcppExport SEXP _quandor_cpp_dict_lookup(SEXP querySEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type query(querySEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dict_lookup(query));
    return rcpp_result_gen;
QUANDOR_END(Argument)
}

RcppExport SEXP _quandor_cpp_resolve_tags(SEXP textsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // The character vector is taken by const reference, so cpp_resolve_tags reads the converted
    // vector without a further copy being made here.
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type texts(textsSEXP);
    // The result is assigned to the RObject without Rcpp::wrap, so what cpp_resolve_tags returns
    // is taken as an R object directly.
    rcpp_result_gen = cpp_resolve_tags(texts);
    return rcpp_result_gen;
QUANDOR_END(Argument)
}

// port and timeout_ms arrive as ints with no range check here. Both AE titles are passed as
// strings, in the order called first, then calling.
RcppExport SEXP _quandor_cpp_dicom_echo(SEXP hostSEXP, SEXP portSEXP, SEXP called_aeSEXP, SEXP calling_aeSEXP, SEXP timeout_msSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type host(hostSEXP);
    Rcpp::traits::input_parameter<int>::type port(portSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type called_ae(called_aeSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type calling_ae(calling_aeSEXP);
    Rcpp::traits::input_parameter<int>::type timeout_ms(timeout_msSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dicom_echo(host, port, called_ae, calling_ae, timeout_ms));
    return rcpp_result_gen;
QUANDOR_END(Argument)
}

// Takes only the two AE titles. Unlike cpp_dicom_echo, no host, port or timeout crosses this
// boundary.
RcppExport SEXP _quandor_cpp_dicom_echo_loopback_test(SEXP called_aeSEXP, SEXP calling_aeSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type called_ae(called_aeSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type calling_ae(calling_aeSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dicom_echo_loopback_test(called_ae, calling_ae));
    return rcpp_result_gen;
QUANDOR_END(Argument)
}

// The only routine in this table whose failures are classed Open.
RcppExport SEXP _quandor_cpp_is_dicom(SEXP pathSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_is_dicom(path));
    return rcpp_result_gen;
QUANDOR_END(Open)
}

// The path is followed by two logicals converted to bool. Their order here must match the R
// caller, since a swap would still convert.
RcppExport SEXP _quandor_cpp_read_dicom_header(SEXP pathSEXP, SEXP recursiveSEXP, SEXP stop_at_pixel_dataSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    Rcpp::traits::input_parameter<bool>::type recursive(recursiveSEXP);
    Rcpp::traits::input_parameter<bool>::type stop_at_pixel_data(stop_at_pixel_dataSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_read_dicom_header(path, recursive, stop_at_pixel_data));
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// tags is a character vector taken by const reference. The result is converted with Rcpp::wrap.
RcppExport SEXP _quandor_cpp_get_tag_values(SEXP pathSEXP, SEXP tagsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type tags(tagsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_get_tag_values(path, tags));
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// One path in, one wrapped result out, classed Format.
RcppExport SEXP _quandor_cpp_read_dicom_sr(SEXP pathSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type path(pathSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_read_dicom_sr(path));
    return rcpp_result_gen;
QUANDOR_END(Format)
}

// Six string arguments in a fixed order. Because all are strings, a misordered call from R
// converts without error, and the count of 6 in CallEntries has to change with this signature.
RcppExport SEXP _quandor_cpp_create_dicom_sr(SEXP output_pathSEXP, SEXP series_descriptionSEXP, SEXP textSEXP, SEXP patient_nameSEXP, SEXP patient_idSEXP, SEXP study_uidSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type output_path(output_pathSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type series_description(series_descriptionSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type text(textSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type patient_name(patient_nameSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type patient_id(patient_idSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type study_uid(study_uidSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_create_dicom_sr(output_path, series_description, text, patient_name, patient_id, study_uid));
    return rcpp_result_gen;
QUANDOR_END(Write)
}

// Ten arguments, the largest count in the table. tags and values, and map_old and map_new, come as
// separate vectors side by side, and no check that their lengths agree is made here.
RcppExport SEXP _quandor_cpp_modify_dicom(SEXP input_pathSEXP, SEXP output_pathSEXP, SEXP tagsSEXP, SEXP valuesSEXP, SEXP remove_tagsSEXP, SEXP remove_privateSEXP, SEXP regenerate_uidsSEXP, SEXP keep_sequencesSEXP, SEXP map_oldSEXP, SEXP map_newSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const std::string&>::type input_path(input_pathSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type output_path(output_pathSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type tags(tagsSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type values(valuesSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type remove_tags(remove_tagsSEXP);
    Rcpp::traits::input_parameter<bool>::type remove_private(remove_privateSEXP);
    Rcpp::traits::input_parameter<bool>::type regenerate_uids(regenerate_uidsSEXP);
    Rcpp::traits::input_parameter<bool>::type keep_sequences(keep_sequencesSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type map_old(map_oldSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type map_new(map_newSEXP);
    // Returned without wrap, as cpp_modify_dicom already yields an R object.
    rcpp_result_gen = cpp_modify_dicom(input_path, output_path, tags, values, remove_tags, remove_private, regenerate_uids, keep_sequences, map_old, map_new);
    return rcpp_result_gen;
QUANDOR_END(Write)
}

// The batch form, taking vectors of inputs and outputs along with the keep list and the old-to-new
// map, all as character vectors.
RcppExport SEXP _quandor_cpp_anonymize_dicom(SEXP inputsSEXP, SEXP outputsSEXP, SEXP keepSEXP, SEXP map_oldSEXP, SEXP map_newSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type inputs(inputsSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type outputs(outputsSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type keep(keepSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type map_old(map_oldSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type map_new(map_newSEXP);
    rcpp_result_gen = cpp_anonymize_dicom(inputs, outputs, keep, map_old, map_new);
    return rcpp_result_gen;
QUANDOR_END(Write)
}

// pixels is taken as a NumericVector, so Rcpp coerces an R integer vector to double before
// cpp_write_dicom_matrix sees it.
RcppExport SEXP _quandor_cpp_write_dicom_matrix(SEXP pixelsSEXP, SEXP output_pathSEXP, SEXP tagsSEXP, SEXP valuesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type pixels(pixelsSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type output_path(output_pathSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type tags(tagsSEXP);
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type values(valuesSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_write_dicom_matrix(pixels, output_path, tags, values));
    return rcpp_result_gen;
QUANDOR_END(Write)
}

// The threads value is passed through as an int unchanged. Any clamping of it happens in
// cpp_read_volume, not here.
RcppExport SEXP _quandor_cpp_read_volume(SEXP filesSEXP, SEXP rescaleSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type files(filesSEXP);
    Rcpp::traits::input_parameter<bool>::type rescale(rescaleSEXP);
    Rcpp::traits::input_parameter<int>::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_read_volume(files, rescale, threads));
    return rcpp_result_gen;
QUANDOR_END(Pixels)
}

// Five arguments: the file list, the output path, two options and a thread count, registered with
// 5.
RcppExport SEXP _quandor_cpp_dicom_to_nifti(SEXP filesSEXP, SEXP outputSEXP, SEXP gzipSEXP, SEXP sidecarSEXP, SEXP threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type files(filesSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type output(outputSEXP);
    Rcpp::traits::input_parameter<bool>::type gzip(gzipSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type sidecar(sidecarSEXP);
    Rcpp::traits::input_parameter<int>::type threads(threadsSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_dicom_to_nifti(files, output, gzip, sidecar, threads));
    return rcpp_result_gen;
QUANDOR_END(Pixels)
}

// bytes is a RawVector, so the data crosses the boundary as R's raw type. The result is wrapped
// and failures are classed Write.
RcppExport SEXP _quandor_cpp_write_bytes_safely(SEXP bytesSEXP, SEXP output_pathSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::RawVector&>::type bytes(bytesSEXP);
    Rcpp::traits::input_parameter<const std::string&>::type output_path(output_pathSEXP);
    rcpp_result_gen = Rcpp::wrap(cpp_write_bytes_safely(bytes, output_path));
    return rcpp_result_gen;
QUANDOR_END(Write)
}

// No arguments, and the result is returned without wrap, like the other routines that yield an R
// object directly.
RcppExport SEXP _quandor_cpp_last_write_failure() {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    rcpp_result_gen = cpp_last_write_failure();
    return rcpp_result_gen;
QUANDOR_END(Write)
}

// The UIDs come as a character vector, and the result is returned without wrap. Failures are
// classed Argument.
RcppExport SEXP _quandor_cpp_uid_lookup(SEXP uidsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type uids(uidsSEXP);
    rcpp_result_gen = cpp_uid_lookup(uids);
    return rcpp_result_gen;
QUANDOR_END(Argument)
}

// Defined with their wrappers in index_entries.cpp.
RcppExport SEXP _quandor_cpp_index_list(SEXP, SEXP);
// Declarations only. Each one must keep the same number of SEXP parameters as the count given for
// it in CallEntries, since the compiler does not compare the two.
RcppExport SEXP _quandor_cpp_index_list_chunks(SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _quandor_cpp_index_files(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _quandor_cpp_index_paths(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _quandor_cpp_index_bind_start(SEXP, SEXP, SEXP);
RcppExport SEXP _quandor_cpp_index_bind_part(SEXP, SEXP);
RcppExport SEXP _quandor_cpp_index_bind_finish(SEXP);
RcppExport SEXP _quandor_cpp_index_default_workers();
// In batch_entries.cpp.
RcppExport SEXP _quandor_cpp_read_headers(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// The same rule applies here: 6 and 5 parameters, matching the table.
RcppExport SEXP _quandor_cpp_tag_values_many(SEXP, SEXP, SEXP, SEXP, SEXP);

// Each row gives the name that .Call looks up, the function cast to DL_FUNC, and the argument
// count that R checks on every call, raising an error on a mismatch. The all-NULL row marks the
// end of the table for R_registerRoutines.
static const R_CallMethodDef CallEntries[] = {
    {"_quandor_cpp_dcm_to_xml", (DL_FUNC)&_quandor_cpp_dcm_to_xml, 1},
    {"_quandor_cpp_dcm_to_json", (DL_FUNC)&_quandor_cpp_dcm_to_json, 1},
    {"_quandor_cpp_dcm_extract_pdf", (DL_FUNC)&_quandor_cpp_dcm_extract_pdf, 2},
    {"_quandor_cpp_dcm_transcode_rle", (DL_FUNC)&_quandor_cpp_dcm_transcode_rle, 5},
    {"_quandor_cpp_read_dicom_pixels", (DL_FUNC)&_quandor_cpp_read_dicom_pixels, 3},
    {"_quandor_cpp_read_dicom_pixels_int", (DL_FUNC)&_quandor_cpp_read_dicom_pixels_int, 3},
    {"_quandor_cpp_vexil_init", (DL_FUNC)&_quandor_cpp_vexil_init, 0},
    {"_quandor_cpp_vexil_cleanup", (DL_FUNC)&_quandor_cpp_vexil_cleanup, 0},
    {"_quandor_cpp_vexil_version", (DL_FUNC)&_quandor_cpp_vexil_version, 0},
    {"_quandor_cpp_dict_lookup", (DL_FUNC)&_quandor_cpp_dict_lookup, 1},
    {"_quandor_cpp_resolve_tags", (DL_FUNC)&_quandor_cpp_resolve_tags, 1},
    {"_quandor_cpp_deid_table", (DL_FUNC)&_quandor_cpp_deid_table, 0},
    {"_quandor_cpp_dicom_echo", (DL_FUNC)&_quandor_cpp_dicom_echo, 5},
    {"_quandor_cpp_dicom_echo_loopback_test", (DL_FUNC)&_quandor_cpp_dicom_echo_loopback_test, 2},
    {"_quandor_cpp_is_dicom", (DL_FUNC)&_quandor_cpp_is_dicom, 1},
    {"_quandor_cpp_read_dicom_header", (DL_FUNC)&_quandor_cpp_read_dicom_header, 3},
    {"_quandor_cpp_get_tag_values", (DL_FUNC)&_quandor_cpp_get_tag_values, 2},
    {"_quandor_cpp_read_dicom_sr", (DL_FUNC)&_quandor_cpp_read_dicom_sr, 1},
    {"_quandor_cpp_create_dicom_sr", (DL_FUNC)&_quandor_cpp_create_dicom_sr, 6},
    {"_quandor_cpp_modify_dicom", (DL_FUNC)&_quandor_cpp_modify_dicom, 10},
    {"_quandor_cpp_anonymize_dicom", (DL_FUNC)&_quandor_cpp_anonymize_dicom, 5},
    {"_quandor_cpp_write_dicom_matrix", (DL_FUNC)&_quandor_cpp_write_dicom_matrix, 4},
    {"_quandor_cpp_read_volume", (DL_FUNC)&_quandor_cpp_read_volume, 3},
    {"_quandor_cpp_dicom_to_nifti", (DL_FUNC)&_quandor_cpp_dicom_to_nifti, 5},
    {"_quandor_cpp_write_bytes_safely", (DL_FUNC)&_quandor_cpp_write_bytes_safely, 2},
    {"_quandor_cpp_last_write_failure", (DL_FUNC)&_quandor_cpp_last_write_failure, 0},
    {"_quandor_cpp_uid_lookup", (DL_FUNC)&_quandor_cpp_uid_lookup, 1},
    {"_quandor_cpp_index_list", (DL_FUNC)&_quandor_cpp_index_list, 2},
    {"_quandor_cpp_index_list_chunks", (DL_FUNC)&_quandor_cpp_index_list_chunks, 4},
    {"_quandor_cpp_index_files", (DL_FUNC)&_quandor_cpp_index_files, 6},
    {"_quandor_cpp_index_paths", (DL_FUNC)&_quandor_cpp_index_paths, 6},
    {"_quandor_cpp_index_bind_start", (DL_FUNC)&_quandor_cpp_index_bind_start, 3},
    {"_quandor_cpp_index_bind_part", (DL_FUNC)&_quandor_cpp_index_bind_part, 2},
    {"_quandor_cpp_index_bind_finish", (DL_FUNC)&_quandor_cpp_index_bind_finish, 1},
    {"_quandor_cpp_index_default_workers", (DL_FUNC)&_quandor_cpp_index_default_workers, 0},
    {"_quandor_cpp_read_headers", (DL_FUNC)&_quandor_cpp_read_headers, 6},
    {"_quandor_cpp_tag_values_many", (DL_FUNC)&_quandor_cpp_tag_values_many, 5},
    {NULL, NULL, 0}};

// R calls this when it loads the shared library. The name has to be R_init_ followed by the
// library's name for R to find it.
RcppExport void R_init_quandor(DllInfo* dll) {
    // Only .Call routines are registered; the NULLs leave the .C, .Fortran and .External tables
    // empty.
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    // With dynamic symbols turned off, .Call can reach only the routines in CallEntries, not other
    // exported symbols looked up by name.
    R_useDynamicSymbols(dll, FALSE);
}

// The library's code must outlive its background thread.
RcppExport void R_unload_quandor(DllInfo*) { quandor::finish_background_releases(); }
