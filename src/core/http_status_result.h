#pragma once
#include <QString>
#include <optional>

namespace tarnix {

// The answer of a status check: what came back, without judging it beyond the status class.
struct HttpStatusResult {
    // The response status; absent when no response arrived.
    std::optional<int> statusCode;
    // The decoded body with white space trimmed at both ends; absent when that leaves nothing.
    std::optional<QString> body;
    // True exactly when the status is 200 to 299; false without a response.
    bool isSuccess = false;
};

} // namespace tarnix
