#' Browse the built-in DICOM data dictionary
#'
#' Looks up entries of the data dictionary compiled into the package
#' (PS3.6 data elements and PS3.7 command elements, current and retired).
#'
#' The query is read in one of three ways:
#' * **a tag**, when it reads as tag text such as `"(0010,0010)"`,
#'   `"0010,0010"` or `"00100010"`: the one entry with that tag, or no row
#'   when the dictionary does not have it (private and repeating-group tags);
#' * **everything**, when it is empty (`""`, the default);
#' * **a substring** otherwise: every entry whose keyword, name or tag text
#'   contains the query, ignoring case. `"pixel data"` matches names,
#'   `"pixeldata"` keywords, `"7fe0"` tag texts, `"retired"` every retired
#'   entry.
#'
#' Rows come in dictionary order: current entries by ascending tag, then the
#' retired ones. Retired entries are the ones whose keyword starts with
#' `RETIRED_`.
#'
#' @param query A single string: a tag, a piece of a keyword, name or tag
#'   text, or `""` for the whole dictionary.
#' @return A data frame with the character columns `tag` (as `"(gggg,eeee)"`),
#'   `name`, `keyword`, `vr` and `vm`, one row per matching entry; zero rows
#'   when nothing matches. `vr` is a PS3.5 code, or one of the lower-case
#'   tokens `"xs"` (US or SS), `"ox"` (OB or OW), `"px"` (pixel data),
#'   `"lt"` (lookup-table data), `"up"` (UL file offset) and `"na"`
#'   (item tags, no VR) where the standard gives more than one VR or none.
#'   `vm` is the value multiplicity the standard allows: `"1"`, `"2"`,
#'   `"1-3"`, `"1-n"` (one or more), `"2-2n"` (pairs), and so on; it says
#'   how many values an element may hold, not how many a given file stores.
#' @seealso [dicom_version()] for the dictionary release and size.
#' @examples
#' dicom_dict("(0010,0010)")
#' dicom_dict("PatientName")
#' dicom_dict("pixel data")
#' nrow(dicom_dict())
#' @export
dicom_dict <- function(query = "") {
  check_string(query)
  .Call(`_quandor_cpp_dict_lookup`, query)
}

#' Version of the library and its data dictionary
#'
#' Reports the release of the native library, the DICOM release its built-in
#' data dictionary was generated from, and the number of entries it holds.
#'
#' @return A named list:
#' * `library_version`: the native library's release, a string;
#' * `dictionary_release`: the DICOM release (PS3.6 / PS3.7) the dictionary was
#'   generated from;
#' * `dictionary_entries`: the number of dictionary entries, an integer
#'   (equal to `nrow(dicom_dict())`);
#' * `description`: a one-line description of the native library;
#' * `initialized`: `TRUE` while the package is loaded and its native library
#'   set up (set when the package loads, cleared when it unloads).
#' @seealso [dicom_dict()]
#' @examples
#' v <- dicom_version()
#' v$dictionary_release
#' v$dictionary_entries
#' @export
dicom_version <- function() {
  .Call(`_quandor_cpp_vexil_version`)
}
