/*
 * Finds the launcher image for an architecture by trying the installed place and then, where the
 * build set one, the build tree's, both relative to the running program's folder. The first that
 * is a regular file is taken.
 */
#include "tools/kvr/launcher_images.h"

#include <vector>

#include "tools/kvr/files.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

// Relative to the program's folder, set by the build for the tree it was
// built in: where the Windows builds put their images.
#ifndef KVR_BUILD_TREE_IMAGE_I686
#define KVR_BUILD_TREE_IMAGE_I686 ""
#endif
#ifndef KVR_BUILD_TREE_IMAGE_X86_64
#define KVR_BUILD_TREE_IMAGE_X86_64 ""
#endif

#ifdef _WIN32
constexpr char Separator[] = "\\";
constexpr char InstalledPlace[] = "launcher\\";
#else
constexpr char Separator[] = "/";
constexpr char InstalledPlace[] = "../share/kavra/launcher/";
#endif

std::string FolderOf(const std::string& Path) {
  const std::string leaf = LeafName(Path);
  // Only the leaf is cut off, so the separator before it stays and the places below can be
  // appended as they are.
  return Path.substr(0, Path.size() - leaf.size());
}

}  // namespace

std::string InstalledLauncherImage(const std::string& Arch) {
  const std::string folder = FolderOf(ProgramPath());
  const std::string installed = folder + InstalledPlace + Arch + Separator + "Setup.exe";
  // Whatever is not "x86_64" gets the i686 image here; the check on --arch admits no third value.
  const std::string buildTree = Arch == "x86_64" ? KVR_BUILD_TREE_IMAGE_X86_64 : KVR_BUILD_TREE_IMAGE_I686;
  std::vector<std::string> candidates{installed};
  if (!buildTree.empty()) candidates.push_back(folder + buildTree);
  for (const auto& candidate : candidates) {
    const auto status = StatusOf(candidate);
    if (status && status->Kind == TFileKind::Regular) return candidate;
  }
  throw TFileError(installed, "no " + Arch + " launcher image installed beside kvr; name one with --image",
                   "EFOpenError");
}

}  // namespace kvr
