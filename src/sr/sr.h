// Structured Reports: listing the elements that carry a report's content and
// context, and creating a minimal Basic Text SR.
#pragma once
#include <string>
#include <vector>

#include "dataset/dataset.h"

namespace quandor {

// Groups 0008, 0010, 0020 and 0040 hold an SR's identification, patient,
// study and content data.
bool is_sr_listed_group(std::uint16_t group);

// The records of those groups, at every depth, in file order.
std::vector<const DcmElementRecord*> select_sr_records(const DcmParsedFile& file);

// Parses `path` deep enough for nested content items (12 levels).
DcmParsedFile parse_sr_file(const std::string& path);

constexpr const char* kBasicTextSrClassUid = "1.2.840.10008.5.1.4.1.1.88.11";

// The file record of a Basic Text SR whose single root content item is a
// TEXT holding `text`. An empty `study_uid` gets a fresh one.
DcmParsedFile build_basic_text_sr(const std::string& series_description, const std::string& text,
                                  const std::string& patient_name, const std::string& patient_id,
                                  const std::string& study_uid);

// Builds and writes it; the writer's result.
bool create_basic_text_sr(const std::string& output_path, const std::string& series_description,
                          const std::string& text, const std::string& patient_name,
                          const std::string& patient_id, const std::string& study_uid);

}  // namespace quandor
