// The launcher images installed beside kvr, which "build" and "pack" take
// when no --image is given.
#pragma once

#include <string>

namespace kvr {

// The image for Arch ("i686" or "x86_64"), found from the program's own path:
// ../share/kavra/launcher/ARCH/Setup.exe on POSIX, launcher\ARCH\Setup.exe in
// the folder of kvr.exe on Windows, or the image of the Windows build beside
// the build tree that kvr was built in. TFileError (EFOpenError) naming the
// installed place when there is none.
std::string InstalledLauncherImage(const std::string& Arch);

}  // namespace kvr
