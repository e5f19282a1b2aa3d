// The CUETools check of a saved album, as the rip sees it: every way the check can end becomes one
// outcome, whose message joins the status line and whose canEject lets an automatic rip eject.
#include "library/RipLibrary.h"

#include "common/Errors.h"

namespace tavro {

Task<CUEToolsVerification::Outcome> RipLibrary::checkCUETools(AudioCDRipRecord record,
                                                              std::optional<CUEToolsVerification::Layout> layout,
                                                              bool writeReport) {
    using CUEToolsVerification::Outcome;
    setMessage(QStringLiteral("Checking the saved album against CUETools…"));

    // Once the album is saved the rip can no longer be cancelled, so the check runs to its end.
    const CancellationToken token;
    Outcome outcome;
    if (!layout) {
        outcome = Outcome{QStringLiteral("This disc layout isn’t supported by the independent check."), true, {}};
    } else {
        std::exception_ptr failure;
        try {
            auto check = CUEToolsVerification::verify(record, *layout, token);
            outcome = co_await std::move(check);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            outcome = Outcome{QStringLiteral("Independent verification could not complete. ") + describe(failure),
                              false, {}};
    }

    if (writeReport) {
        bool written = true;
        try {
            auto write = CUEToolsVerification::writeReport(outcome, record, token);
            co_await std::move(write);
        } catch (...) {
            written = false;
        }
        if (!written)
            setIssue(QStringLiteral("The album was saved, but the CUETools report couldn’t be written."));
    }
    co_return outcome;
}

} // namespace tavro
