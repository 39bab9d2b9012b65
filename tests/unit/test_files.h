// Test helpers: a temporary directory that removes itself, and sample log lines.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmark::test_files {

// A new directory in the temporary folder (TMPDIR, else /tmp), private to this user.
struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
        }
        path = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::string write(const std::string& name, std::string_view content) const {
        const auto file = path / name;
        std::ofstream(file, std::ios::binary).write(content.data(),
                                                    static_cast<std::streamsize>(content.size()));
        return file.string();
    }
};

// One Haproxy HTTP log line through syslog, with the parts a test varies.
inline std::string log_line(std::string_view date = "22/Feb/2022", std::string_view url = "web/web1",
                            std::string_view status = "503",
                            std::string_view target = "/api/items?id=7") {
    std::string line = "Feb 22 10:00:00 lb1 haproxy[1234]: 10.0.0.1:51234 [";
    line += date;
    line += ":10:00:00.123] fe-main ";
    line += url;
    line += " 0/0/1/20/21 ";
    line += status;
    line += " 212 - - ---- 3/3/0/0/0 0/0 \"GET ";
    line += target;
    line += " HTTP/1.1\"";
    return line;
}

}  // namespace quillmark::test_files
