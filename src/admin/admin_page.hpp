#pragma once
// The console page and the two API documentation pages, built from HTML templates
// compiled into the program. Every value put into a page is escaped for where it goes.

#include <string>
#include <string_view>

#include "settings/config.hpp"

namespace tavix::admin {

// The console page for the instance of `config`, its script holding `admin_token`.
std::string get_admin_html(const settings::Config& config, const std::string& admin_token = "");

// The documentation pages of "/docs" ("docs") and "/redoc" ("redoc"): self-contained,
// they render the description that "/openapi.json" serves.
std::string get_docs_html(std::string_view style, const std::string& title);

// Text for HTML content and attribute values: & < > " ' replaced by references.
std::string html_escape(std::string_view text);

// Text for the inside of a quoted JavaScript string in an inline script: everything
// but ASCII letters, digits, "-", "_" and "." written as \uXXXX escapes.
std::string js_string_escape(std::string_view text);

}  // namespace tavix::admin
