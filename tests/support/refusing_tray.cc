// A system tray that refuses every icon: it owns the tray selection of
// screen 0 and announces it as a tray does, so programs see a tray, but it
// never embeds the icon a dock request offers. Prints "ready" once it owns
// the selection and "dock request" for each request, then runs until its
// display goes away.
//
//   refusing_tray        (DISPLAY names the display)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

constexpr uint32_t kRequestDock = 0;

}  // namespace

int main() {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "refusing_tray: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_atom_t selection = Atom(connection, "_NET_SYSTEM_TRAY_S0");
  const xcb_atom_t manager = Atom(connection, "MANAGER");
  const xcb_atom_t opcode = Atom(connection, "_NET_SYSTEM_TRAY_OPCODE");

  const xcb_window_t tray = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, tray, screen->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(connection, tray, selection, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  const bool owned = owner && owner->owner == tray;
  free(owner);
  if (!owned) {
    std::fprintf(stderr, "refusing_tray: another tray owns the selection\n");
    return 1;
  }
  // The announcement a tray makes when it takes the selection.
  xcb_client_message_event_t announce{};
  announce.response_type = XCB_CLIENT_MESSAGE;
  announce.format = 32;
  announce.window = screen->root;
  announce.type = manager;
  announce.data.data32[0] = XCB_CURRENT_TIME;
  announce.data.data32[1] = selection;
  announce.data.data32[2] = tray;
  xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announce));
  xcb_flush(connection);
  std::printf("ready\n");
  std::fflush(stdout);

  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (message->type == opcode && message->data.data32[1] == kRequestDock) {
        std::printf("dock request %u\n", message->data.data32[2]);
        std::fflush(stdout);
      }
    }
    free(event);
  }
  return 0;
}
