/*
 * Registers the framework's own operations on a bridge, each a small handler that checks its
 * arguments, calls a hook or the bridge's resource table and answers through the call's reply.
 * Hooks are moved into the handlers, so they live as long as the registrations. An empty hook
 * function is skipped and the call still resolves.
 */
#include "framework/builtin_operations.h"

#include <sodium.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "framework/text.h"

namespace norvanta::framework {

void add_builtin_operations(Bridge& bridge, BuiltinHooks hooks) {
    bridge.add_operation("application", "version", [version = std::move(hooks.version)](Call call) {
        call.reply.resolve(version);
    });
    // The handler refers back to the bridge that stores it, so that reference lasts as long as the
    // registration.
    bridge.add_operation("resources", "close", [&bridge](Call call) {
        const auto it = call.args.find("rid");
        if (it == call.args.end()) {
            call.reply.reject(
                invalid_args_text(call.name, "rid", missing_key_text(call.name, "rid")));
            return;
        }
        // The range is tested on 64 bits before narrowing; otherwise 4294967296 would become 0 and
        // name another id. Negative and fractional numbers are refused too.
        if (!it->is_number_unsigned() ||
            it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            call.reply.reject(invalid_args_text(
                call.name, "rid", fill("invalid value {}, expected u32", it->dump())));
            return;
        }
        const auto rid = it->get<std::uint32_t>();
        // Closing the same id twice ends here the second time, since the first close removed it.
        if (!bridge.resources().close(rid)) {
            call.reply.reject(fill("resource id {} is invalid", rid));
            return;
        }
        call.reply.resolve(nullptr);
    });
    bridge.add_operation("windows", "show", [show = std::move(hooks.show_window)](Call call) {
        if (show) show();
        call.reply.resolve(nullptr);
    });
    bridge.add_operation("windows", "hide", [hide = std::move(hooks.hide_window)](Call call) {
        if (hide) hide();
        call.reply.resolve(nullptr);
    });
    bridge.add_operation(
        "page", "report_state", [report = std::move(hooks.report_state)](Call call) {
            const auto busy = call.args.find("busy");
            if (busy == call.args.end() || !busy->is_boolean()) {
                call.reply.reject(invalid_args_text(call.name, "busy", "expected a boolean"));
                return;
            }
            const auto state = call.args.find("state");
            std::string text;
            // A missing state and a null one both leave the text empty.
            if (state != call.args.end() && !state->is_null()) {
                text = state->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            // Counts bytes of the serialized JSON, not characters: 65536 pass and 65537 are
            // refused, before the hook sees anything.
            if (text.size() > MAX_PAGE_STATE) {
                // Wipes this serialized copy before its memory is released; sodium_memzero is not
                // optimized away as a plain clear might be.
                sodium_memzero(text.data(), text.size());
                call.reply.reject(
                    fill("the page state is larger than {} KiB", MAX_PAGE_STATE / 1024));
                return;
            }
            Status kept = report ? report(std::move(text), busy->get<bool>()) : Status{};
            if (!kept) {
                call.reply.reject(kept.error());
                return;
            }
            call.reply.resolve(nullptr);
        });
    bridge.add_operation("page", "take_state", [take = std::move(hooks.take_state)](Call call) {
        call.reply.resolve(take ? take() : nlohmann::json());
    });
}

}  // namespace norvanta::framework
