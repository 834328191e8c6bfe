// Scratch folders and whole-file reads for the suites. A folder per test,
// unique to this process, so that CI and developers can run the same suites
// side by side on one machine, and removed with everything in it even when
// an assertion ends the test early.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace haldentest {

// The whole file; empty when it cannot be read (a file that must not be
// there reads as empty).
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole file as bytes; throws when it cannot be read, so that two
// missing files never compare equal.
inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new empty folder in the temporary directory, named after the running
// test, removed with its contents when the object goes.
class Scratch {
public:
    Scratch() {
        std::string name = "scratch";
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name = std::string(info->test_suite_name()) + "." + info->name();
        }
        // Parametrised names hold '/'; long ones are cut well below NAME_MAX.
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        name.resize(std::min<std::size_t>(name.size(), 120));
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("halden-" + name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a scratch folder " << pattern << ": "
                          << std::strerror(errno);
            return;
        }
        m_path = pattern;
    }
    ~Scratch() {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string string() const { return m_path.string(); }
    // The path of `name` in the folder (which need not exist yet).
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

    // Writes `content` into the file `name` of the folder, replacing it;
    // returns its path.
    std::string write(const std::string& name, std::string_view content) const {
        const std::string file = *this / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            ADD_FAILURE() << "cannot write " << file;
        }
        return file;
    }

private:
    std::filesystem::path m_path;
};

} // namespace haldentest
