// kestu-embed --name NAMESPACE::NAME --out FILE.cpp [--depfile FILE.d] FOLDER
//
// Packs every regular file below FOLDER into a C++ source that defines
// `const kestu::base::EmbeddedTable NAMESPACE::NAME`: the files sorted by their path from the
// folder's root ("/index.html"), each Brotli-compressed at the highest quality. The output is
// rewritten only when its content changes, so an unchanged folder recompiles nothing. The
// depfile lists the packed files for the build tool.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
    std::string key;  // "/assets/app.js"
    fs::path file;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "kestu-embed: %s\n", message.c_str());
    return 1;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::optional<std::string> compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

// A C++ string literal of the bytes, split into lines. Octal escapes take at most three digits,
// so a digit after one is never read as part of it.
void write_literal(std::ostream& out, std::string_view bytes) {
    out << '"';
    std::size_t column = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (column >= 96) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\' || c == '?') {
            out << '\\' << ch;
            column += 2;
        } else if (c >= 0x20 && c < 0x7F) {
            out << ch;
            ++column;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out << escape;
            column += 4;
        }
    }
    out << '"';
}

// Makes a path safe inside a Makefile-style depfile.
std::string depfile_escape(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\\' || c == '#')
            out += '\\';
        else if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

bool write_if_changed(const fs::path& file, const std::string& content) {
    if (const auto old = read_file(file); old && *old == content)
        return true;
    const fs::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    return !ec;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.starts_with(':') || name.ends_with(':'))
        return false;
    return std::ranges::all_of(name, [](char c) {
        return c == ':' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    fs::path out_file;
    fs::path depfile;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--name" || arg == "--out" || arg == "--depfile") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--name")
                name = value;
            else if (arg == "--out")
                out_file = value;
            else
                depfile = value;
        } else if (folder.empty() && !arg.starts_with("--")) {
            folder = arg;
        } else {
            return fail("usage: kestu-embed --name NAMESPACE::NAME --out FILE.cpp "
                        "[--depfile FILE.d] FOLDER");
        }
    }
    if (!valid_name(name) || out_file.empty() || folder.empty())
        return fail("usage: kestu-embed --name NAMESPACE::NAME --out FILE.cpp "
                    "[--depfile FILE.d] FOLDER");

    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return fail("not a folder: " + folder.string());
    std::vector<Input> inputs;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        inputs.push_back({"/" + fs::relative(it->path(), folder).generic_string(), it->path()});
    }
    if (ec)
        return fail("cannot list " + folder.string() + ": " + ec.message());
    std::ranges::sort(inputs, {}, &Input::key);

    const auto split = name.rfind("::");
    const std::string ns = split == std::string::npos ? "" : name.substr(0, split);
    const std::string symbol = split == std::string::npos ? name : name.substr(split + 2);

    std::ostringstream out;
    out << "// Generated by kestu-embed; do not edit.\n#include \"base/embedded.hpp\"\n\n"
           "namespace {\n\n";
    std::ostringstream table;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto bytes = read_file(inputs[i].file);
        if (!bytes)
            return fail("cannot read " + inputs[i].file.string());
        const auto packed = compress(*bytes);
        if (!packed)
            return fail("cannot compress " + inputs[i].file.string());
        out << "// " << inputs[i].key << ": " << bytes->size() << " bytes, " << packed->size()
            << " packed\nconstexpr char packed_" << i << "[] =\n    ";
        write_literal(out, *packed);
        out << ";\n\n";
        table << "    {";
        write_literal(table, inputs[i].key);
        table << ", {packed_" << i << ", " << packed->size() << "}, " << bytes->size() << "},\n";
    }
    // An empty folder still gives a valid table: one unused entry keeps the array legal.
    out << "constexpr kestu::base::EmbeddedFile files[] = {\n"
        << (inputs.empty() ? std::string("    {\"\", {}, 0},\n") : table.str()) << "};\n\n"
        << "}  // namespace\n\n";
    if (!ns.empty())
        out << "namespace " << ns << " {\n\n";
    out << "extern const kestu::base::EmbeddedTable " << symbol << ";\n"
        << "constinit const kestu::base::EmbeddedTable " << symbol << "{std::span(files, "
        << inputs.size() << ")};\n";
    if (!ns.empty())
        out << "\n}  // namespace " << ns << "\n";

    if (!write_if_changed(out_file, out.str()))
        return fail("cannot write " + out_file.string());
    if (!depfile.empty()) {
        std::string deps = depfile_escape(out_file.string()) + ":";
        for (const auto& input : inputs)
            deps += " \\\n  " + depfile_escape(fs::absolute(input.file).string());
        deps += "\n";
        if (!write_if_changed(depfile, deps))
            return fail("cannot write " + depfile.string());
    }
    return 0;
}
