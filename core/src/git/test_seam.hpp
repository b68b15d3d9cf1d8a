#pragma once
// Test-only: forgets that git was found, so installer tests start afresh.
// Listed in core/layers.txt only because the built-in git tool's tests drive
// the installer too; no code of any module but git includes it.
namespace zuv::git::test_seam {

void reset_git_available();

}  // namespace zuv::git::test_seam
