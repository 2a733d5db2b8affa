// Entry functions behind the registered routines. Defined in the
// *_entries.cpp files of this folder, one per subsystem.
#pragma once
#include <Rcpp.h>
#include <string>

// reading
bool cpp_is_dicom(const std::string& path);
SEXP cpp_read_dicom_header(const std::string& path, bool recursive, bool stop_at_pixel_data);
SEXP cpp_get_tag_values(const std::string& path, const Rcpp::CharacterVector& tags);

// dictionary and version
SEXP cpp_dict_lookup(const std::string& query);
// Each text's tag as resolve_tag_text() reads it, "GGGGEEEE", or NA.
SEXP cpp_resolve_tags(const Rcpp::CharacterVector& texts);
// The de-identification profile's table as the library applies it.
SEXP cpp_deid_table();
void cpp_vexil_init();
void cpp_vexil_cleanup();
SEXP cpp_vexil_version();

// writing
// Both give a logical result with the attributes "uid_old" and "uid_new":
// the UID pairs the call added to the map passed as map_old/map_new.
SEXP cpp_modify_dicom(const std::string& input_path, const std::string& output_path,
                      const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values,
                      const Rcpp::CharacterVector& remove_tags, bool remove_private, bool regenerate_uids,
                      bool keep_sequences, const Rcpp::CharacterVector& map_old,
                      const Rcpp::CharacterVector& map_new);
SEXP cpp_anonymize_dicom(const Rcpp::CharacterVector& inputs, const Rcpp::CharacterVector& outputs,
                         const Rcpp::CharacterVector& keep, const Rcpp::CharacterVector& map_old,
                         const Rcpp::CharacterVector& map_new);
// The logical result carries the attribute "changed": how many pixel values
// were rounded, clamped or not finite.
Rcpp::LogicalVector cpp_write_dicom_matrix(const Rcpp::NumericVector& pixels, const std::string& output_path,
                                           const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values);
// Bytes written through the writer's temporary-file-and-rename path.
bool cpp_write_bytes_safely(const Rcpp::RawVector& bytes, const std::string& output_path);
// Why the last write on this thread failed ("" when it did not).
Rcpp::CharacterVector cpp_last_write_failure();

// UID registry
SEXP cpp_uid_lookup(const Rcpp::CharacterVector& uids);

// pixels
SEXP cpp_read_dicom_pixels(const std::string& path, int frame, bool rescale);
SEXP cpp_read_dicom_pixels_int(const std::string& path, int frame, bool rescale);
bool cpp_dcm_transcode_rle(const std::string& input_path, const std::string& output_path, bool compress,
                           const std::string& syntax, bool keep_sequences);

// volumes
SEXP cpp_read_volume(const Rcpp::CharacterVector& files, bool rescale, int threads);
Rcpp::List cpp_dicom_to_nifti(const Rcpp::CharacterVector& files, const std::string& output, bool gzip,
                              const std::string& sidecar, int threads);

// export
SEXP cpp_dcm_to_xml(const std::string& path);
SEXP cpp_dcm_to_json(const std::string& path);
bool cpp_dcm_extract_pdf(const std::string& input_path, const std::string& output_path);

// structured reports
SEXP cpp_read_dicom_sr(const std::string& path);
bool cpp_create_dicom_sr(const std::string& output_path, const std::string& series_description,
                         const std::string& text, const std::string& patient_name,
                         const std::string& patient_id, const std::string& study_uid);

// network
Rcpp::List cpp_dicom_echo(const std::string& host, int port, const std::string& called_ae,
                          const std::string& calling_ae, int timeout_ms);
Rcpp::List cpp_dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae);
