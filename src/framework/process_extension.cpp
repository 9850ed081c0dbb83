/*
 * Offers the page two operations, "process.exit" and "process.restart", which run the callbacks
 * found in the extension's context. init registers both on the bridge; each call is then answered
 * through its own reply, rejected with a text or resolved with null. Exit checks its argument
 * before anything happens, while restart reports the status its callback returns.
 */
#include <cstdint>
#include <limits>

#include "framework/extension.h"
#include "framework/text.h"

namespace norvanta::framework {

namespace {

// The exit code of "process.exit": a whole number in the 32-bit range.
Result<int> exit_code_argument(const Call& call) {
    const auto it = call.args.find("code");
    if (it == call.args.end()) {
        return std::unexpected(
            invalid_args_text(call.name, "code", missing_key_text(call.name, "code")));
    }
    // Unsigned values are tested on their own because is_number_integer is true for them too, and
    // reading a huge one as signed would wrap: 18446744073709551615 would become -1 and pass.
    // Floating-point numbers fail both branches, even 3.0.
    const bool fits =
        (it->is_number_unsigned() &&
         it->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}) ||
        (it->is_number_integer() && !it->is_number_unsigned() &&
         it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
         it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) {
        return std::unexpected(invalid_args_text(
            call.name, "code", fill("invalid value {}, expected i32", it->dump())));
    }
    // The check above makes the narrowing lossless.
    return static_cast<int>(it->get<std::int64_t>());
}

}  // namespace

Extension process_extension() {
    return Extension{
        .name = "process",
        .init = [](ExtensionContext& context) -> Status {
            context.bridge.add_operation("process", "exit",
                                         [exit = context.exit_process](Call call) {
                                             const auto code = exit_code_argument(call);
                                             if (!code) {
                                                 call.reply.reject(code.error());
                                                 return;
                                             }
                                             // The reply goes before the exit, since nothing after
                                             // that call can be relied on to run.
                                             call.reply.resolve(nullptr);
                                             exit(*code);
                                         });
            context.bridge.add_operation("process", "restart",
                                         [restart = context.restart_process](Call call) {
                                             // Here the order is the reverse of exit: the callback
                                             // can fail, so its status must be known before the
                                             // call is resolved.
                                             if (auto status = restart(); !status) {
                                                 call.reply.reject(status.error());
                                                 return;
                                             }
                                             call.reply.resolve(nullptr);
                                         });
            return {};
        },
    };
}

}  // namespace norvanta::framework
