#pragma once

// The library records in remote answers, written straight into the answer's text: every key in
// its fixed order, an absent value as null, durations as seconds with a fraction, paths as
// their text (a byte sequence that is not UTF-8 becomes U+FFFD, so no list fails because of one
// odd file name).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/database/records.hpp"
#include "remote/transport/http.hpp"

namespace kestu::remote {

void write_json(std::string& out, const library::Track& track);
void write_json(std::string& out, const library::Album& album);
void write_json(std::string& out, const library::Artist& artist);
void write_json(std::string& out, const library::FolderNode& node);
void write_json(std::string& out, const library::Playlist& playlist);
void write_json(std::string& out, const library::LibraryStats& stats);
void write_json(std::string& out, const std::string& text);

// "[a,b,...]".
template <class T>
void write_json_list(std::string& out, std::span<const T> records) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0)
            out += ',';
        write_json(out, records[i]);
    }
    out += ']';
}
template <class T>
void write_json_list(std::string& out, const std::vector<T>& records) {
    write_json_list(out, std::span<const T>(records));
}

// {"data":<data>} with status 200, from the data's text.
Response data_response(std::string_view data);
// The answer's text up to the data: `{"data":`; and the answer once the data is written.
std::string data_opening(std::size_t reserve = 128);
Response data_closing(std::string body);

// {"data":[...]} with status 200.
template <class T>
Response list_response(const std::vector<T>& records) {
    std::string body = data_opening(128 + records.size() * 512);
    write_json_list(body, records);
    return data_closing(std::move(body));
}

template <class T>
Response record_response(const T& record) {
    std::string body = data_opening();
    write_json(body, record);
    return data_closing(std::move(body));
}

// {"data":null} with status 200.
Response null_data_response();

}  // namespace kestu::remote
