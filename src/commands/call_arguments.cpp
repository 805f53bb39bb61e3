// The one reader of call arguments: kept apart from the argument readers, as it depends on the
// JSON reader alone.
#include "commands/args.hpp"

namespace velor::commands {

common::Outcome<CallArguments> read_call_arguments(std::string_view text) {
    CallArguments read;
    common::JsonReadOptions options;
    options.max_size = max_arguments_text;
    options.keep_repeated_keys = true;
    options.repeated_keys = &read.repeated;
    auto args = common::read_json(text, options);
    if (!args.ok())
        return common::Failure{args.reason()};
    read.args = std::move(args).value();
    return read;
}

} // namespace velor::commands
