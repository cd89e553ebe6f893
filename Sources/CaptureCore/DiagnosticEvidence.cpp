#include "DiagnosticEvidence.h"

namespace lumeno::DiagnosticEvidence {

Error audioError(const Error& error, const std::string& stage, const Fields& fields) {
    UserInfo info = error.userInfo();
    info.emplace("stage", stage);  // the innermost stage wins
    for (const auto& [key, value] : fields) info.emplace(key, value);
    return Error(error.domain(), error.code(), std::move(info));
}

}  // namespace lumeno::DiagnosticEvidence
