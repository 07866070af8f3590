#include "platform/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fileutil.h"
#include "tests/peers/peers.h"

namespace kelvora {
namespace {

// A dpkg administration folder as dpkg keeps it: the status file's stanzas (continuation lines
// begin with a blank) and one file list per package in "info", named "<package>.list" or, for a
// package that may be installed for several architectures, "<package>:<arch>.list".
class DpkgFolder {
public:
    DpkgFolder() { (void)makeDirs(admin.file("info")); }
    void list(const std::string& name, const std::vector<std::string>& files) {
        std::string text;
        for (const auto& f : files) text += f + "\n";
        ASSERT_TRUE(writeFileAtomic(admin.file("info/" + name + ".list"), text));
    }
    std::string program(const std::string& rel) {
        std::string p = tree.file(rel);
        (void)makeDirs(std::filesystem::path(p).parent_path().string());
        (void)writeFileAtomic(p, "#!/bin/sh\n", 0755);
        return p;
    }
    peers::TempDir admin, tree;
};

TEST(DpkgRegistry, TheVersionOfThePackageThatOwnsTheProgramFile) {
    DpkgFolder d;
    const std::string prusa = d.program("usr/bin/prusa-slicer");
    const std::string cura = d.program("usr/bin/cura");
    const std::string freecadReal = d.program("usr/lib/freecad-python3/bin/FreeCAD");
    const std::string freecad = d.tree.file("usr/bin/freecad");
    std::filesystem::create_symlink(freecadReal, freecad);  // as the alternatives system links it
    const std::string blender = d.program("usr/bin/blender");
    const std::string kicad = d.program("usr/bin/kicad");
    const std::string own = d.program("opt/OrcaSlicer/orca-slicer");

    ASSERT_TRUE(writeFileAtomic(d.admin.file("status"),
                                "Package: prusa-slicer-data\n"
                                "Status: install ok installed\n"
                                "Architecture: all\n"
                                "Version: 9.9\n"
                                "\n"
                                "Package: prusa-slicer\n"
                                "Status: install ok installed\n"
                                "Architecture: amd64\n"
                                "Version: 2.5.0+dfsg-4\n"
                                "Description: G-code generator for 3D printers\n"
                                " Version: 1.0 of the manual is not the package's\n"
                                "\n"
                                "Package: cura\n"
                                "Status: install ok installed\n"
                                "Architecture: amd64\n"
                                "Version: 1:5.0.0-1\n"
                                "\n"
                                "Package: freecad-python3\n"
                                "Status: install ok installed\n"
                                "Architecture: amd64\n"
                                "Version: 0.20.2+dfsg1-1\n"
                                "\n"
                                "Package: blender\n"
                                "Status: deinstall ok config-files\n"
                                "Architecture: amd64\n"
                                "Version: 3.4.1+dfsg-2\n"
                                "\n"
                                "Package: kicad\n"
                                "Status: install ok installed\n"
                                "Version: 7.0.1-1\n"));
    d.list("prusa-slicer-data", {"/usr/share/PrusaSlicer"});
    d.list("prusa-slicer", {"/.", "/usr", "/usr/bin", prusa});
    d.list("cura:amd64", {cura});
    d.list("freecad-python3", {freecadReal});
    d.list("blender", {blender});
    d.list("kicad", {"/usr/bin/kicad-cli"});

    auto db = dpkgRegistry(d.admin.path());
    auto got = db->packageVersions({prusa, cura, freecad, blender, kicad, own});
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {prusa, "2.5.0+dfsg-4"},      // the package named like the file, not the data package
                       {cura, "5.0.0-1"},            // dpkg's epoch only orders package versions
                       {freecad, "0.20.2+dfsg1-1"},  // through the link, to the package with a suffix
                   }))
        << "a removed package, a package whose list does not name the file and an unpackaged program "
           "have no version";
    EXPECT_TRUE(db->packageVersions({}).empty());
    EXPECT_TRUE(dpkgRegistry(d.admin.file("missing"))->packageVersions({prusa}).empty()) << "no status file";
    EXPECT_FALSE(db->subkeys(RegistryRoot::LocalMachine, "SOFTWARE"));
}

}  // namespace
}  // namespace kelvora
