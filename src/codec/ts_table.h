// Transfer syntaxes by UID (generated from the UID registry), for messages
// that name the syntax a file uses.
#pragma once
#include <cstddef>
#include <string>

namespace quandor {

struct DcmTransferSyntax {
    const char* uid;
    const char* name;
    const char* keyword;
    bool retired;
};

extern const DcmTransferSyntax kTransferSyntaxes[];
extern const std::size_t kTransferSyntaxCount;

// The registry entry of `uid`, or nullptr.
const DcmTransferSyntax* find_transfer_syntax(const std::string& uid);

// "<uid> (<name>)", or the UID alone when the registry does not know it.
std::string describe_transfer_syntax(const std::string& uid);

}  // namespace quandor
