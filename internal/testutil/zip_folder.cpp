// Zips made by the tools users zip a folder with. Apart from the libzip
// writer, since the Windows tests build that one alone and these tools are
// Linux programs.
#include <gtest/gtest.h>

#include "internal/testutil/child.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::testutil {

void ZipFolder(ZipTool tool, const std::filesystem::path& parent, const std::string& folder,
               const std::filesystem::path& zip) {
  std::vector<std::string> argv;
  if (tool == ZipTool::InfoZip) {
    argv = {"/bin/sh", "-c", "cd \"$1\" && exec /usr/bin/zip -qr \"$2\" \"$3\"", "sh",
            parent.string(), zip.string(), folder};
  } else {
    // make_archive adds ".zip" to the name it is given.
    ASSERT_EQ(zip.extension(), ".zip") << zip;
    argv = {"/usr/bin/python3", "-c",
            "import shutil, sys\n"
            "shutil.make_archive(sys.argv[1], 'zip', root_dir=sys.argv[2], base_dir=sys.argv[3])\n",
            (zip.parent_path() / zip.stem()).string(), parent.string(), folder};
  }
  ChildResult ran = RunChild(argv);
  ASSERT_EQ(ran.status, 0) << argv[2] << ": " << ran.out << ran.err;
}

}  // namespace kestrova::testutil
