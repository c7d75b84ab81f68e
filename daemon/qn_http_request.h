// The agent's one HTTP client: one object is one request to the platform.
// Used by the collector API, the uploads and the polled-data configuration;
// it carries the proxy, time-out, certificate and user-agent settings of qn_config.
// Connections, TLS sessions and the CA store read from the bundle are shared
// by all requests of the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <string>

// An answer kept in memory (body or headers) may be this large; beyond it the transfer fails.
inline constexpr uint64_t kMaxAnswerInMemory = 16ull << 20;
// A download written to a file may be this large; beyond it the transfer fails.
inline constexpr uint64_t kMaxDownloadToFile = 512ull << 20;

class HttpRequest {
public:
    explicit HttpRequest(const char* url);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Sinks belong to the caller and must outlive perform(). The string wins over the file.
    void set_output_file(FILE* f) { out_file = f; }
    void set_output_string(std::string& s) { out_string = &s; }
    void set_response_header_string(std::string& s) { header_string = &s; }
    void set_post_fields(const std::string& fields) { post_fields = fields; }
    void set_debug(bool on) { debug = on; }

    bool append_header(const char* line);
    bool append_string_for_upload(const char* name, const char* value);
    bool append_file_for_upload(const char* name, const char* path);
    // For a file of a directory other users may write: opened now, without
    // following a link, and refused (false) unless it is a regular file; the
    // part is read from that descriptor and named after the path's base name.
    bool append_regular_file_for_upload(const char* name, const char* path);
    bool set_unix_sock_path(const char* path);

    // The HTTP status of the answer, or 0 when none could be had.
    long perform();
    // libcurl's text for the last failure, empty when there was none.
    const char* error_text() const { return error; }

    static size_t _process_response_header_data(char* data, size_t size, size_t count, void* object);
    static size_t _process_response_data(char* data, size_t size, size_t count, void* object);
    static int _process_progress(void* object, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

private:
    struct CurlFree {
        void operator()(CURL* h) const { curl_easy_cleanup(h); }
    };
    struct MimeFree {
        void operator()(curl_mime* m) const { curl_mime_free(m); }
    };
    struct ListFree {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };

    // The url as the log shows it: without its query.
    std::string tag() const;
    bool setup_handle();
    // The transfer on the process's multi handle, which keeps the CA store
    // loaded from the bundle; its poll ends at once for a shut-down signal.
    CURLcode run_transfer();
    // False (and the reason kept) when the body would pass a cap or the writing gate refuses.
    bool keep_in_string(std::string& sink, const char* data, size_t bytes, const char* what);
    bool write_to_file(const char* data, size_t bytes);
    bool add_form_part(const char* name, CURLcode (*fill)(curl_mimepart*, const char*), const char* arg);

    std::string url;
    FILE* out_file = nullptr;
    std::string* out_string = nullptr;
    std::string* header_string = nullptr;
    std::string post_fields;
    // Declared ahead of the handle so that the handle, which points at them, goes first.
    std::unique_ptr<curl_mime, MimeFree> form;
    std::unique_ptr<curl_slist, ListFree> headers;
    std::unique_ptr<CURL, CurlFree> handle;
    char error[CURL_ERROR_SIZE] = {};
    bool debug = false;
    uint64_t file_bytes = 0;
    uint64_t next_gate_check = 0;
    // Why a callback stopped the transfer; logged once it is over.
    const char* stopped_because = nullptr;
};

// Registered with atexit by the first request: releases the DNS share and libcurl.
void _cleanup();
