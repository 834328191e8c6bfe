// The README shows how a host application embeds the plug-in with code taken
// from examples/embed/embed.c, which the build compiles (warnings as errors)
// and the install test builds against an installed prefix. Here: every code
// block of the README marked as coming from that file is a run of its lines,
// character for character, so the README cannot show code that does not
// compile. And the README's camera file is what it says it is.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRunner.h"

namespace {

using haldentest::slurp;

// The fenced blocks that follow a line holding `marker`.
std::vector<std::string> markedBlocks(const std::string& markdown, const std::string& marker) {
    std::vector<std::string> blocks;
    std::istringstream in(markdown);
    std::string line;
    bool marked = false;
    bool inside = false;
    std::string block;
    while (std::getline(in, line)) {
        if (inside) {
            if (line.rfind("```", 0) == 0) {
                blocks.push_back(block);
                inside = false;
                marked = false;
            } else {
                block += line + "\n";
            }
        } else if (line.find(marker) != std::string::npos) {
            marked = true;
        } else if (marked && line.rfind("```", 0) == 0) {
            inside = true;
            block.clear();
        }
    }
    EXPECT_FALSE(inside) << "a code block is not closed";
    return blocks;
}

TEST(Readme, EmbeddingExampleIsTheCompiledSource) {
    const std::string readme = slurp(PROJECT_SOURCE "/README.md");
    const std::string source = slurp(PROJECT_SOURCE "/examples/embed/embed.c");
    ASSERT_FALSE(source.empty());
    const std::vector<std::string> blocks =
        markedBlocks(readme, "<!-- from examples/embed/embed.c -->");
    ASSERT_FALSE(blocks.empty()) << "README.md shows no code from examples/embed/embed.c";
    for (const std::string& block : blocks) {
        EXPECT_GT(block.size(), 200u) << "a block too small to show anything:\n" << block;
        // Whole lines: the block starts at a line start of the file.
        const std::size_t at = ("\n" + source).find("\n" + block);
        EXPECT_NE(at, std::string::npos)
            << "README.md shows code that is not in examples/embed/embed.c:\n"
            << block;
    }
}

// The first block of the given language after the heading.
std::string blockAfter(const std::string& markdown, const std::string& heading,
                       const std::string& language) {
    const std::size_t at = markdown.find("\n" + heading + "\n");
    if (at == std::string::npos) {
        return {};
    }
    const std::string fence = "\n```" + language + "\n";
    const std::size_t start = markdown.find(fence, at);
    const std::size_t end = markdown.find("\n```\n", start + 1);
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return markdown.substr(start + fence.size(), end + 1 - start - fence.size());
}

TEST(Readme, CameraFileExampleGivesTheDevicesItDescribes) {
    const std::string ini =
        blockAfter(slurp(PROJECT_SOURCE "/README.md"), "## The camera file, VdmHalden.ini", "ini");
    ASSERT_FALSE(ini.empty()) << "no ini block in the camera file section";
    mainjob::Scratch scratch;
    std::ofstream(scratch / "VdmHalden.ini") << ini;
    const mainjob::Finished r =
        mainjob::runMxpeg(scratch, {"devices", "--config", scratch.path().string(), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_EQ(r.out,
              "yard\n"
              "  display name  Yard, east side\n"
              "  make          Halden\n"
              "  url           http://192.0.2.10:8080/?camera=yard&fps=12&stream=MxPEG\n"
              "  Ip            192.0.2.10\n"
              "  Channel       yard\n"
              "  UseMxPEG      true\n"
              "  FrameRate     12\n"
              "  Port          8080\n"
              "192.0.2.11\n"
              "  display name  192.0.2.11\n"
              "  make          Halden\n"
              "  url           http://192.0.2.11:80/?camera=right&fps=20&stream=MxPEG\n"
              "  Ip            192.0.2.11\n"
              "  Channel       right\n"
              "  UseMxPEG      true\n"
              "  FrameRate     20\n"
              "  Port          80\n"
              "192.0.2.12\n"
              "  display name  192.0.2.12\n"
              "  make          Halden\n"
              "  url           http://viewer@192.0.2.12:80/?camera=right&fps=20&stream=MxPEG\n"
              "  Ip            192.0.2.12\n"
              "  Channel       right\n"
              "  UseMxPEG      true\n"
              "  FrameRate     20\n"
              "  Port          80\n");
    // The camera with a login: its password is printed nowhere.
    EXPECT_EQ(r.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(r.err.find("correct horse"), std::string::npos);
}

} // namespace
