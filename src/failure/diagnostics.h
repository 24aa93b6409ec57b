// A failure's technical record kept as the dictation's diagnostic labels, and the labels of an
// error chain.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "diagnostics/session_metrics.h"
#include "net/failure_diagnostic.h"

namespace parlino::failure {

// Stores the record as the failure labels of the dictation.
void write_labels(const net::FailureDiagnostic& diagnostic, const diagnostics::SharedSessionMetrics& metrics);
// Removes every failure label, "failure_cause" included.
void clear_labels(const diagnostics::SharedSessionMetrics& metrics);
// The record rebuilt from the labels of write_labels; none without a "failure_code" label.
std::optional<net::FailureDiagnostic> read_labels(const diagnostics::SharedSessionMetrics& metrics);

// One label per link from the outermost, at most `max` ("backend_http", "curl", "io", "tls",
// "json", "deadline", "voice_failure", "context").
std::vector<std::string_view> error_chain_labels(const Error& error, std::size_t max);

}  // namespace parlino::failure
