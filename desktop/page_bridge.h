#pragma once
// The page side of a window's command bridge (desktop/shell.h, CommandCall),
// as the shell installs it in the top-level page at the start of every load.
//
// In the page's own script world, page_bridge_script sets up the bridge
// objects that the preload script looks for (window.__QUORVEX_INTERNALS__
// and window.__QUORVEX__). A call travels from them as a DOM event to the
// relay (bridge_relay_script), which runs in the script world kBridgeWorld:
// page scripts never run there, and only there can the native handler
// kCommandHandlerName be reached. The relay adds the window's token, which a
// call that did not come through it lacks, and the address of the calling
// document as its own world sees it, which the page cannot change; frames
// have no relay. Answers, and the shell's events (event_script), come back
// to the page as DOM events.

#include <string>
#include <string_view>

namespace quorvex::desktop {

inline constexpr char kBridgeWorld[] = "quorvex-bridge";
inline constexpr char kCommandHandlerName[] = "quorvexCommand";

// The bridge objects, for the page's own world.
std::string_view page_bridge_script();

// The relay, for the world kBridgeWorld, holding `token`. It posts each call
// as an object with the texts `token`, `command`, `args` (JSON) and
// `document` and hands the answer (a text, or an error) back to the page.
std::string bridge_relay_script(std::string_view token);

// The script, for the page's own world, that delivers the shell event
// `event` with the JSON text `payload` to the page's listeners.
std::string event_script(const std::string& event, const std::string& payload);

}  // namespace quorvex::desktop
