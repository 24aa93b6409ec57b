// Warnings of store work that no caller answers for (a reap, a prune's later batches, giving space
// back): why it failed, in fields the diagnostic log keeps.
#pragma once

#include <initializer_list>
#include <string>

#include "core/error.h"
#include "core/log.h"

namespace parlino::history {

// WARN `message` with `fields`, then the failure's class ("sqlite", "io" or "other"), SQLite's
// extended code, the errno's kind and the kinds of the error's chain from the outermost inward.
void warn_failure(std::string message, const Error& error, std::initializer_list<log::Field> fields = {});

}  // namespace parlino::history
