# Sourced by the package tests: copy_source SOURCE_DIR DEST copies the source
# tree without build trees or version-control files: the files git tracks,
# as they are in the working tree, in a clone or worktree; else everything
# but .git, build*/ and obj-*/ (debhelper's build tree).
copy_source() {
  mkdir -p "$2" || return 1
  if command -v git >/dev/null 2>&1 && git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$1" && git ls-files -z --cached | xargs -0 cp -P --parents -t "$2")
  else
    tar -C "$1" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$2" -xf -
  fi
}
