// The library's fixed error texts, each used by name so that no text is
// typed twice. Texts that end in ": " are followed by what they are about
// (a path, usually); the others are whole or are completed where used.
// R users and tests see them byte for byte: change one only on purpose.
#pragma once

namespace quandor {
namespace msg {

// Opening and reading files
constexpr const char* kCannotInflateDicomFile = "Cannot inflate DICOM file: ";
// The figures in this text state the inflation cap (16 times the file's size plus 64 MB), so they
// must change together with the cap itself.
constexpr const char* kInflateLimit = "Inflated dataset would exceed 16 times the file size plus 64 MB: ";
// Starts with the same words as kFailedReadingDicomFile but has a parenthesis where that text has
// its colon, so a match on "Failed reading DICOM file" catches both.
constexpr const char* kFileTruncatedWhileRead = "Failed reading DICOM file (truncated while being read): ";
constexpr const char* kBadIndexPart = "Not an index part made by this version of quandor";
// The backquoted names are the arguments as the user passes them; this text is followed by the
// unknown entry, while the next one is whole.
constexpr const char* kIndexTagUnknown = "`tags` names no known element: ";
constexpr const char* kIndexFileCount = "`files` must be a count of files";
// Names the function whose argument failed, so it belongs to that call alone; dicom_modify has its
// own text, kUnknownTagInModify.
constexpr const char* kAnonymizeTagUnknown = "Unknown DICOM tag or keyword in dicom_anonymize: ";
constexpr const char* kFileTooSmall = "File is too small to be a valid DICOM file: ";
constexpr const char* kNotDicom =
    "File does not appear to be a valid DICOM file (missing DICM magic or valid initial tag): ";
constexpr const char* kCannotOpenDicomFile = "Cannot open DICOM file: ";
constexpr const char* kFailedReadingDicomFile = "Failed reading DICOM file: ";

// Exports
constexpr const char* kNoEncapsulatedDocument = "No Encapsulated Document (0042,0011) found in DICOM file: ";
constexpr const char* kCannotWritePdf = "Cannot open output PDF file for writing: ";

// Pixel data
constexpr const char* kInvalidImageDimensions = "DICOM file does not contain valid image dimensions (Rows/Columns): ";
// Ends in a space, not ": ", so the syntax it cannot decode is written straight after it and the
// whole reads as one clause.
constexpr const char* kCannotDecodeSyntax = "Cannot decode pixel data in transfer syntax ";
constexpr const char* kNoPixelData = "No pixel data (7FE0,0010) found in DICOM file: ";
constexpr const char* kCannotDecodeBitsAllocated = "Cannot decode compressed pixel data with Bits Allocated ";
// Kept apart from kDeclaredBeyondFile: this one is for the product of the four counts in
// parentheses exceeding what can be returned, and that one is for a file holding far too little
// data for them.
constexpr const char* kDeclaredBeyondReturn =
    "Image dimensions declare more values than can be returned (Rows x Columns x Samples per Pixel x Frames): ";
constexpr const char* kDeclaredBeyondFile = "Image dimensions declare far more pixel data than the file holds: ";
// Fifteen because the RLE header has room for 15 segment offsets, one segment per byte plane; for
// example, a 16-bit RGB frame needs 2 x 3 = 6.
constexpr const char* kRleTooManyPlanes =
    "Cannot RLE-compress more than 15 byte planes per frame (bytes per sample x samples per pixel)";
// An encapsulated fragment's length is a 32-bit field, so a fragment must stay below 4 GiB.
constexpr const char* kRleFragmentTooLong = "Cannot RLE-compress a frame whose fragment would reach 4 GiB";
constexpr const char* kCannotRleCompressWithoutNativePixels =
    "Cannot RLE-compress DICOM without uncompressed pixel data: ";
constexpr const char* kCannotDecodeManySamples =
    "Cannot decode compressed pixel data with more than 4 samples per pixel: ";
constexpr const char* kCannotCompressWithoutNativePixels = "Cannot compress DICOM without uncompressed pixel data: ";
constexpr const char* kCannotDecompressWithoutPixels = "Cannot decompress DICOM without pixel data: ";

// Structured reports
constexpr const char* kStudyUidInvalid =
    "study_uid is not a valid UID (digits and dots, no leading zeros in a component, at most 64 characters): ";

// Volumes
constexpr const char* kVolumeTooLargeForNifti =
    "The volume is too large for a NIfTI-1 file: each dimension holds at most 32767";
constexpr const char* kCannotStartGzipCompression = "Cannot start gzip compression";
constexpr const char* kGzipCompressionFailed = "gzip compression failed";
constexpr const char* kCannotWriteNifti = "Cannot open output path for writing NIfTI: ";
constexpr const char* kCannotWriteJson = "Cannot open output path for writing JSON: ";
constexpr const char* kNoImagesReadVolume = "No images to read as a volume";
constexpr const char* kLocalizersMixedIn = "Localizer images are mixed into the series (leave them out): ";
constexpr const char* kColourVolume = "Colour images cannot be read as a volume: ";
constexpr const char* kFilesBelongDifferentSeries = "Files belong to different series: ";
constexpr const char* kFilesDifferImageSize = "Files differ in image size: ";
constexpr const char* kFilesDifferInPlace = "Files differ in what they tell of their place in the patient: ";
constexpr const char* kFilesDifferImageOrientation = "Files differ in image orientation: ";
constexpr const char* kFilesDifferPixelSpacing = "Files differ in pixel spacing: ";
// Image Orientation (Patient) holds six numbers, a row direction and a column direction of three
// each; this text is for values that do not make those two directions.
constexpr const char* kOrientationNotTwoDirections = "Image Orientation (Patient) does not give two directions: ";
// The series-wide counterpart of kDeclaredBeyondFile, for images read together as a volume.
constexpr const char* kSeriesDeclaredBeyondFiles = "The images declare far more pixel data than their files hold: ";
constexpr const char* kImageChangedWhileRead = "The image changed while the series was read: ";

// Writing
constexpr const char* kPixelsNotMatrix = "pixels must be at least a 2D matrix [rows, cols]";
constexpr const char* kPixelsNegativeDimension = "pixels has a negative dimension";
constexpr const char* kPixelsTooFew = "pixels holds fewer values than its dimensions require";
constexpr const char* kPixelsEmpty = "pixels has no values: rows, columns and frames must each be at least 1";
// Ends in an open parenthesis rather than ": "; the rest of the sentence is added where the text
// is used.
constexpr const char* kPixelDataTooLong = "Pixel data too long to write (";
constexpr const char* kCannotModifyDeflated = "Cannot modify a DICOM file with a deflated dataset: ";
constexpr const char* kUnknownTagInModify = "Unknown DICOM tag or keyword in dicom_modify: ";
constexpr const char* kCannotWriteDicom = "Cannot open output path for writing DICOM: ";
// Whole, with no path after it, unlike kCannotWriteDicom above.
constexpr const char* kMetaTooLong = "File meta information too long to write";

}  // namespace msg
}  // namespace quandor
