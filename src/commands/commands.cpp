// Dispatch of page commands: name matching, argument extraction, result form.
#include "commands/commands.h"

#include <string>

#include "commands/bodies.h"
#include "commands/support_report.h"
#include "framework/argument_errors.h"

namespace norvanta::commands {
namespace {

using nlohmann::json;

// Names the type of a JSON value the way a reader expecting a string would complain about it.
std::string type_mismatch(const json& value) {
    // Scalars are quoted with their value, so 5 gives "invalid type: integer `5`, expected a
    // string". Arrays, objects and binary values are only named, which keeps the message short
    // however large the payload is.
    std::string found;
    switch (value.type()) {
        case json::value_t::null:
            found = "null";
            break;
        case json::value_t::boolean:
            found = "boolean `" + value.dump() + "`";
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            found = "integer `" + value.dump() + "`";
            break;
        case json::value_t::number_float:
            found = "floating point `" + value.dump() + "`";
            break;
        case json::value_t::array:
            found = "sequence";
            break;
        case json::value_t::object:
            found = "map";
            break;
        case json::value_t::binary:
            found = "byte array";
            break;
        default:
            found = "unexpected value";
            break;
    }
    return "invalid type: " + found + ", expected a string";
}

// The string under `key`, or the bridge's argument error naming the key and the command.
Result<std::string> string_arg(std::string_view command, const json& args, std::string_view key) {
    // Gives each failure below the same wrapping, so the caller sees the command and the key
    // whatever the reason was.
    auto invalid = [&](std::string_view reason) -> Result<std::string> {
        return std::unexpected(framework::invalid_args_text(command, key, reason));
    };
    if (!args.is_object()) return invalid(framework::missing_key_text(command, key));
    auto found = args.find(key);
    if (found == args.end()) return invalid(framework::missing_key_text(command, key));
    // The type is tested first because get<std::string>() throws on any other type, while this
    // function reports its failures through the Result.
    if (!found->is_string()) return invalid(type_mismatch(*found));
    return found->get<std::string>();
}

// Success becomes a JSON null, which is still an answer: dispatch_command keeps the empty optional
// for names it does not know.
Result<json> null_result(Status status) {
    if (!status) return std::unexpected(status.error());
    return json(nullptr);
}

// Commands with arguments refuse a payload that is not an object, in the bridge's own words.
std::optional<Result<json>> refuse_non_object(std::string_view command, const json& args) {
    // Empty means the command may go on. Null and arrays are refused here as well, before
    // string_arg could report them as a missing key.
    if (args.is_object()) return std::nullopt;
    return std::unexpected("invalid args `args` for command `" + std::string(command) +
                           "`: expected an object");
}

}  // namespace

std::string_view update_mode_of(bool policy_off, bool per_machine_install,
                                bool user_can_install_for_all_users) {
    // The policy is tested first and wins: with policy_off set, a per-machine installation of a
    // user without rights answers "managed", not "administrator".
    if (policy_off) return UPDATE_MODE_MANAGED;
    if (per_machine_install && !user_can_install_for_all_users) return UPDATE_MODE_ADMINISTRATOR;
    return UPDATE_MODE_AUTOMATIC;
}

bool command_waits_for_program(std::string_view name) {
    // Kept by hand beside dispatch_command: a new command that blocks must be added here too, or
    // its callers are told that it does not wait. Unknown names give false, as do open_url and
    // application_update_mode.
    return name == "open_storage_folder" || name == "open_logs_folder" ||
           name == "reveal_job_file" || name == "open_job_file" || name == "start_agent" ||
           name == "save_support_report" || name == "prepare_for_app_update" ||
           name == "recover_after_failed_update";
}

std::optional<Result<json>> dispatch_command(CommandContext& context, std::string_view name,
                                             const json& args) {
    // Names are compared exactly, and each matching branch returns, so at most one command runs.
    // Bodies run on the calling thread, and arguments are extracted before the body starts, so a
    // refused payload has no side effects.
    if (name == "open_url") {
        if (auto refused = refuse_non_object(name, args)) return refused;
        Result<std::string> url = string_arg(name, args, "url");
        // The error text is rewrapped because a Result<std::string> is not the return type; the
        // message itself passes through unchanged.
        if (!url) return std::unexpected(url.error());
        return null_result(open_url(*url));
    }
    if (name == "open_storage_folder") {
        if (auto refused = refuse_non_object(name, args)) return refused;
        Result<std::string> kind = string_arg(name, args, "kind");
        if (!kind) return std::unexpected(kind.error());
        return null_result(open_storage_folder(context, *kind));
    }
    // The commands below read no page argument: whatever was sent along (another key, an array,
    // a number) is ignored.
    if (name == "open_logs_folder") {
        // Uses the same body as open_storage_folder with a fixed kind, so the folder is created
        // when absent and failures carry the same texts.
        return null_result(open_storage_folder(context, "logs"));
    }
    if (name == "reveal_job_file" || name == "open_job_file") {
        if (auto refused = refuse_non_object(name, args)) return refused;
        // The job ID is extracted before the kind, so a payload lacking both is reported for
        // "jobId". Only the JSON type is checked here; the form of the ID and the supported kinds
        // are checked in the bodies.
        Result<std::string> job_id = string_arg(name, args, "jobId");
        if (!job_id) return std::unexpected(job_id.error());
        Result<std::string> kind = string_arg(name, args, "kind");
        if (!kind) return std::unexpected(kind.error());
        return null_result(name == "open_job_file" ? open_job_file(context, *job_id, *kind)
                                                   : reveal_job_file(context, *job_id, *kind));
    }
    if (name == "prepare_for_app_update") {
        // The body returns no status, so the page gets null whether or not an agent was there to
        // stop.
        prepare_for_app_update(context);
        return json(nullptr);
    }
    if (name == "recover_after_failed_update") {
        return null_result(recover_after_failed_update(context));
    }
    if (name == "start_agent") return null_result(start_agent(context));
    // The view is copied into a string that the JSON value owns, so the answer does not depend on
    // the storage behind update_mode.
    if (name == "application_update_mode") return json(std::string(context.update_mode));
    if (name == "save_support_report") {
        Result<std::filesystem::path> saved = save_support_report(context);
        if (!saved) return std::unexpected(saved.error());
        // u8string() gives UTF-8 on every platform, where string() would use the native narrow
        // encoding. Its char8_t units are then copied one by one into a plain string, the form the
        // JSON library takes as text, with the bytes unchanged.
        const auto text = saved->u8string();
        return json(std::string(text.begin(), text.end()));
    }
    // Reached only when no name matched. A failed command returns a filled optional holding an
    // error instead, so the caller can tell the two apart.
    return std::nullopt;
}

}  // namespace norvanta::commands
