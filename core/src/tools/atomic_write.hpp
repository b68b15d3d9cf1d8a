#pragma once
// The tools write and read files through the platform's file helpers.
#include "platform/files.hpp"

namespace zuv::tools {

using platform::atomic_write;
using platform::mostly_crlf;
using platform::read_file_bytes;
using platform::read_file_text;
using platform::rewrite_file;

}  // namespace zuv::tools
