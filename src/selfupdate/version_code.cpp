/*
 * Forwards to the shared conversion in tesvo, so both namespaces yield equal codes.
 */
#include "selfupdate/version_code.h"

#include "common/version_code.h"

namespace selfupdate {

std::int64_t versionNameToCode(const std::string& versionName) { return tesvo::versionNameToCodeValue(versionName); }

}  // namespace selfupdate
