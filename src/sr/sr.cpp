// SR listing and Basic Text SR creation.
#include "sr/sr.h"

#include "common/uid.h"
#include "dataset/depths.h"
#include "writer/writer.h"

namespace quandor {

bool is_sr_listed_group(std::uint16_t group) {
    return group == 0x0008 || group == 0x0010 || group == 0x0020 || group == 0x0040;
}

std::vector<const DcmElementRecord*> select_sr_records(const DcmParsedFile& file) {
    std::vector<const DcmElementRecord*> out;
    for (const DcmElementRecord& rec : file.elements) {
        if (is_sr_listed_group(rec.group)) out.push_back(&rec);
    }
    return out;
}

DcmParsedFile parse_sr_file(const std::string& path) { return parse_dicom_file(path, true, kStructuredReportDepth); }

DcmParsedFile build_basic_text_sr(const std::string& series_description, const std::string& text,
                                  const std::string& patient_name, const std::string& patient_id,
                                  const std::string& study_uid) {
    // A malformed UID would make the report unreadable to strict readers and
    // impossible to match with its study.
    if (!study_uid.empty() && !is_valid_uid(study_uid)) {
        throw DcmError("study_uid is not a valid UID (digits and dots, no leading zeros in a component, at most 64 "
                       "characters): " + study_uid,
                       ErrorKind::Argument);
    }
    DcmParsedFile file;
    file.transfer_syntax = ts::ExplicitVRLittleEndian;
    file.explicit_vr = true;
    file.big_endian = false;
    file.encapsulated = false;

    // Drawn in this order: instance, then study (only when none is given), then series.
    const std::string instance_uid = generate_dicom_uid("2.25");
    const std::string study = study_uid.empty() ? generate_dicom_uid("2.25") : study_uid;
    const std::string series_uid = generate_dicom_uid("2.25");

    // Each record takes its VR from the dictionary; the writer sorts by tag.
    // The caller's texts are stored byte for byte.
    set_element_value(file, 0x0002, 0x0002, kBasicTextSrClassUid);
    set_element_value(file, 0x0002, 0x0003, instance_uid);
    set_element_value(file, 0x0002, 0x0010, file.transfer_syntax);
    set_element_value(file, 0x0002, 0x0012, kImplementationClassUid);
    set_element_value(file, 0x0002, 0x0013, kImplementationVersionName);
    set_element_value(file, 0x0008, 0x0005, "ISO_IR 192");
    set_element_value(file, 0x0008, 0x0016, kBasicTextSrClassUid);
    set_element_value(file, 0x0008, 0x0018, instance_uid);
    set_element_value(file, 0x0008, 0x0060, "SR");
    set_element_value(file, 0x0008, 0x103E, series_description);
    set_element_value(file, 0x0010, 0x0010, patient_name);
    set_element_value(file, 0x0010, 0x0020, patient_id);
    set_element_value(file, 0x0020, 0x000D, study);
    set_element_value(file, 0x0020, 0x000E, series_uid);
    set_element_value(file, 0x0020, 0x0013, "1");
    set_element_value(file, 0x0040, 0xA040, "TEXT");
    set_element_value(file, 0x0040, 0xA491, "COMPLETE");
    set_element_value(file, 0x0040, 0xA493, "UNVERIFIED");
    set_element_value(file, 0x0040, 0xA160, text);
    // A PS3.10 file needs File Meta Information Version (0002,0001) too;
    // without it strict readers refuse the report.
    complete_file_meta(file);
    return file;
}

bool create_basic_text_sr(const std::string& output_path, const std::string& series_description,
                          const std::string& text, const std::string& patient_name,
                          const std::string& patient_id, const std::string& study_uid) {
    return write_dicom_file(build_basic_text_sr(series_description, text, patient_name, patient_id, study_uid),
                            output_path);
}

}  // namespace quandor
