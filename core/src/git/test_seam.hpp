#pragma once
// Test-only: forgets that git was found, so installer tests start afresh.
// Not part of the library's public surface; nothing outside tests includes it.
namespace zuv::git::test_seam {

void reset_git_available();

}  // namespace zuv::git::test_seam
