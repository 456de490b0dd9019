// What a window's page may ask of the computer besides its navigations: an
// HTTP authentication dialog, and a file written through a download. Only
// the vendor's own pages may; the shell refuses everything else silently.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

namespace halvi {

// Whether an HTTP authentication request from `origin` (the address of the
// page or resource that asks) may reach the user as a dialog.
bool may_ask_credentials(std::string_view origin);
// Whether a download that the window's top-level page `page` starts may be
// offered to the user.
bool may_offer_download(std::string_view page);
// The name a save dialog proposes for a download: the last part of the
// suggested name, without leading dots and control characters, so that
// nothing lands outside the chosen folder or hidden; "download" when
// nothing is left.
std::string download_file_name(std::string_view suggested);

}  // namespace halvi
