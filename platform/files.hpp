#pragma once
// Whole-file reads, and replacing a file's content without ever leaving it
// half written: the text goes to a temporary file in the same directory, is
// flushed to disk and then renamed over the target.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zuv::platform {

// Writes `content` to `target` atomically. An existing target keeps its
// permission bits (and, where allowed, its owner); a new file gets the mode a
// plain create would give it (0666 less the umask). A symbolic link at
// `target` is replaced, not followed: callers pass the path they mean to write.
// Throws zuv::Error whose message is the operating system's error text.
void atomic_write(const std::filesystem::path& target, std::string_view content);

// Replaces the content of the file `target` as its other names see it too: a
// file with more than one hard link is written in place (a crash can then
// leave it half written, as any in-place write can), any other file, or a
// new one, atomically as by atomic_write. Throws zuv::Error as atomic_write does.
void rewrite_file(const std::filesystem::path& target, std::string_view content);

// True when more of the text's line ends are "\r\n" than a lone "\n": the
// line end that text added to the file should take.
bool mostly_crlf(std::string_view text);
// The line end that most of the text's lines end in: "\r\n", a lone "\r"
// (old Mac files) or a lone "\n", which also answers a tie with "\n" and a
// text without line ends. "\r\n" whenever mostly_crlf holds, unless lone
// "\r" ends more lines still.
std::string_view dominant_line_end(std::string_view text);

// Reads a whole file. Throws zuv::Error with the operating system's error text.
std::string read_file_bytes(const std::filesystem::path& path);

// Reads a file a block of at most `block` bytes at a time, through one
// buffer, and hands each block to `sink` in order: memory stays at one block
// whatever the file's size. When `text` is set the file must be UTF-8: no
// block ends inside a character, and the read fails as read_file_text does
// ("file is not valid UTF-8") as soon as a block shows it. Otherwise fails
// as read_file_bytes does.
void read_file_blocks(const std::filesystem::path& path, std::size_t block, bool text,
                      const std::function<void(std::string_view)>& sink);

// Reads a whole file that must be UTF-8 text. Throws zuv::Error with the
// operating system's error text, or "file is not valid UTF-8".
std::string read_file_text(const std::filesystem::path& path);

}  // namespace zuv::platform
