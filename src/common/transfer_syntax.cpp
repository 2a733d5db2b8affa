/*
 * Answers every question about a transfer syntax UID with one binary search of kTransferSyntaxes,
 * which must stay sorted by UID in std::string_view order for std::lower_bound to be valid. Each
 * helper reads flags from the entry it finds and falls back to false, Unsupported or the bare UID
 * when the UID is not listed.
 */
#include "common/transfer_syntax.h"

#include <algorithm>

namespace quandor {

const TransferSyntax* find_transfer_syntax(std::string_view uid) {
    const TransferSyntax* end = kTransferSyntaxes + kTransferSyntaxCount;
    const TransferSyntax* it =
        std::lower_bound(kTransferSyntaxes, end, uid,
                         [](const TransferSyntax& ts, std::string_view key) { return std::string_view(ts.uid) < key; });
    // lower_bound stops at the first entry not below the key, so equality must still be checked:
    // an unlisted "1.2.3" could otherwise land on "1.2.30".
    return it != end && uid == it->uid ? it : nullptr;
}

bool is_deflated_syntax(std::string_view uid) {
    const TransferSyntax* ts = find_transfer_syntax(uid);
    return ts != nullptr && ts->deflated;
}

bool syntax_cannot_be_rewritten(std::string_view uid) {
    const TransferSyntax* ts = find_transfer_syntax(uid);
    return ts != nullptr && ts->deflated && ts->pixels_referenced;
}

DcmCodec codec_for_syntax(std::string_view uid, bool encapsulated) {
    if (!encapsulated) return DcmCodec::Native;
    const TransferSyntax* ts = find_transfer_syntax(uid);
    return ts != nullptr && ts->encapsulated ? ts->codec : DcmCodec::Unsupported;
}

std::string transfer_syntax_name(const std::string& uid) {
    const TransferSyntax* ts = find_transfer_syntax(uid);
    return ts ? ts->name : uid;
}

std::string describe_transfer_syntax(const std::string& uid) {
    const TransferSyntax* ts = find_transfer_syntax(uid);
    return ts ? uid + " (" + ts->name + ")" : uid;
}

}  // namespace quandor
