#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

namespace brevio {

// Passing the state of a running copy to the copy that replaces it in the same process (the
// bytes are app/handover.h's portable format). Where a restart in place is never needed
// (Windows has no tray that a running process cannot take up), both do nothing.

// Starts this program again in this process (same PID, arguments and working directory) with
// `state` handed over. Returns only when that failed.
void restartInPlaceWith(const std::vector<std::string> &arguments, const QByteArray &state);

// The bytes a restart handed over, once; nothing in a normal start.
std::optional<QByteArray> takeHandedOverBytes();

} // namespace brevio
