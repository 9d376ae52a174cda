/*
 * Fixes the memory shape of the records and function-pointer tables that a CLAP host and plug-in
 * exchange. Control enters through the entry record, whose factory lookup leads to a factory that
 * creates a plug-in bound to the host's own table; afterwards each side asks the other for
 * extension tables by string id. For a block of audio, the process record carries buffers,
 * transport and event lists, and a common event header tells the reader which record follows. Both
 * sides read these bytes directly, so field order and width are the contract; the constants and
 * the compile-time checks further down must change together with the records.
 */
#pragma once
// Our declarations of the CLAP 1.2.2 binary interface (x86-64 Linux, System V),
// written from the interface's published facts: plain C records with natural
// alignment, no padding members, no packing. Every size, alignment, offset and
// constant the instance and the test host rely on is checked at compile time
// below, so a transcription error stops the build.
//
// Threads (the interface's rules, trusted by the wrapper): entry init/deinit on
// any thread but never concurrently with any other call; factory functions on
// any thread; clap_plugin init/destroy/activate/deactivate/on_main_thread and
// the extension functions on the main thread; start/stop_processing, reset and
// process on the audio thread; params flush on the audio thread while active,
// else the main thread; tail get on main or audio.
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" {

// Identifies parameters, ports, configurations, pages and timers. An id is not an index: the
// count/get pairs walk by index, while calls such as get_value and select take the id. Both are
// plain 32-bit integers, so the compiler will not notice a mix-up.
typedef std::uint32_t clap_id;
// Fixed-point, not a count of beats: the stored integer is the beat position multiplied by
// BEATTIME_FACTOR. The seconds type below works the same way with SECTIME_FACTOR.
typedef std::int64_t clap_beattime;
typedef std::int64_t clap_sectime;
typedef std::int32_t clap_process_status;
typedef std::int32_t clap_note_expression;
typedef std::int32_t clap_plugin_render_mode;
typedef std::uint32_t clap_param_info_flags;
typedef std::uint32_t clap_param_rescan_flags;
typedef std::uint32_t clap_param_clear_flags;
// Eight bytes wide under the System V model. On a platform where unsigned long has four bytes, the
// width check ahead of the layout checks stops the build.
typedef unsigned long clap_xwnd;
typedef void* clap_hwnd;
typedef void* clap_nsview;

// Twelve bytes with 4-byte alignment. Where it leads a record and a pointer follows, the compiler
// leaves a 4-byte gap, so the next field starts at 16 rather than 12.
typedef struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
} clap_version_t;

struct clap_plugin;
struct clap_host;
struct clap_plugin_factory;

typedef struct clap_plugin_entry {
  // The type is spelled with its _t alias because the member reuses the struct's name; naming the
  // type plain clap_version here would change that name's meaning inside the class, which C++
  // forbids.
  clap_version_t clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)(void);
  // Returns an untyped pointer because the requested id decides the table type. For
  // PLUGIN_FACTORY_ID the caller casts the result to clap_plugin_factory; a null result means the
  // id is not supported.
  const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

// Holds borrowed C strings, so whoever fills it must keep the strings and the feature array alive
// for as long as the other side may read the descriptor.
typedef struct clap_plugin_descriptor {
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  // An array of C strings with no count beside it; a null pointer marks its end, so a list built
  // without that last entry would be read past its bounds.
  const char* const* features;
} clap_plugin_descriptor_t;

// The host's half of the connection, passed to create_plugin. The callbacks take the table itself
// as first argument, which lets the host find its own state through host_data; the plug-in must
// pass back the pointer it was given.
typedef struct clap_host {
  clap_version_t clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
  // This and the two calls after it only ask: the host acts later, on the proper thread. A
  // request_callback, for example, is answered by a call to the plug-in's on_main_thread, not from
  // inside the request.
  void (*request_restart)(const struct clap_host* host);
  void (*request_process)(const struct clap_host* host);
  void (*request_callback)(const struct clap_host* host);
} clap_host_t;

// Sits at offset 0 of the event records below, so a reader can hold a header pointer, check
// space_id and type, and then cast to the full record. Casting before both checks could read the
// wrong fields.
typedef struct clap_event_header {
  // Byte size of the whole event record, header included: 40 for a note, 20 for a gesture. Data
  // reached through a pointer, such as a sysex buffer, is not part of it.
  std::uint32_t size;
  // Offset in frames from the start of the current block, so in a 512-frame block it runs from 0
  // to 511. Events in a list are ordered by it.
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
} clap_event_header_t;

// Shared by note on, off, choke and end; header.type tells them apart. The address fields are
// signed so that -1 can act as a wildcard, and code must test for that before using one as an
// array index.
typedef struct clap_event_note {
  clap_event_header_t header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
} clap_event_note_t;

// Has the same 40-byte size as clap_event_note, but expression_id shifts the address fields by
// four bytes. The size therefore cannot tell the two records apart; the type must.
typedef struct clap_event_note_expression {
  clap_event_header_t header;
  clap_note_expression expression_id;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
} clap_event_note_expression_t;

typedef struct clap_event_param_value {
  clap_event_header_t header;
  clap_id param_id;
  // A pointer the plug-in published in clap_param_info and the host hands back to spare a lookup.
  // It may be null, so param_id has to remain a working way to find the parameter.
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
} clap_event_param_value_t;

// Matches clap_event_param_value byte for byte, yet the meaning differs: amount is an offset
// applied on top of the parameter's value and does not replace it. Only header.type separates the
// two.
typedef struct clap_event_param_mod {
  clap_event_header_t header;
  clap_id param_id;
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double amount;
} clap_event_param_mod_t;

// Marks the begin or end of a user's adjustment of one parameter and carries no value; the values
// travel in separate parameter events between the two marks.
typedef struct clap_event_param_gesture {
  clap_event_header_t header;
  clap_id param_id;
} clap_event_param_gesture_t;

typedef struct clap_event_transport {
  clap_event_header_t header;
  // Not the same as header.flags: these TRANSPORT_ bits say which of the fields below hold
  // meaningful data. Tempo, for instance, is to be read only when TRANSPORT_HAS_TEMPO is set.
  std::uint32_t flags;
  clap_beattime song_pos_beats;
  clap_sectime song_pos_seconds;
  double tempo;
  // Tempo change per sample, which holds until the next transport event, so a ramp does not need
  // one event per frame.
  double tempo_inc;
  clap_beattime loop_start_beats;
  clap_beattime loop_end_beats;
  clap_sectime loop_start_seconds;
  clap_sectime loop_end_seconds;
  clap_beattime bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
} clap_event_transport_t;

typedef struct clap_event_midi {
  clap_event_header_t header;
  std::uint16_t port_index;
  std::uint8_t data[3];
} clap_event_midi_t;

// The message bytes stay outside the record. Copying the struct copies only the pointer, so code
// that keeps the event beyond the call must copy size bytes from buffer as well.
typedef struct clap_event_midi_sysex {
  clap_event_header_t header;
  std::uint16_t port_index;
  const std::uint8_t* buffer;
  std::uint32_t size;
} clap_event_midi_sysex_t;

typedef struct clap_event_midi2 {
  clap_event_header_t header;
  std::uint16_t port_index;
  std::uint32_t data[4];
} clap_event_midi2_t;

// A list seen through two callbacks, so its storage stays the owner's business. Callers pass the
// list itself, keep index below size(), and read the returned header in place without freeing it.
typedef struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const struct clap_input_events* list);
  const clap_event_header_t* (*get)(const struct clap_input_events* list, std::uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
  void* ctx;
  // False means the event was not taken, for example because the list is full, so the caller must
  // not assume that it arrived.
  bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

// Samples are reached as data32[channel][frame] or data64[channel][frame], depending on the sample
// width in use; the pointer array for the other width may be null.
typedef struct clap_audio_buffer {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  // One bit per channel, set when that channel holds a single value for the block: a mask of 3
  // marks channels 0 and 1. With 64 bits, a shift by a channel index of 64 or more would be
  // undefined behaviour.
  std::uint64_t constant_mask;
} clap_audio_buffer_t;

typedef struct clap_process {
  // A running frame counter that is signed because a negative value means the host offers none.
  std::int64_t steady_time;
  std::uint32_t frames_count;
  // May be null when the host has no timeline, so it needs a test before any field is read.
  const clap_event_transport_t* transport;
  // The const covers the buffer records, not the samples: data32 still leads to writable floats.
  // Leaving input samples untouched is thus up to the code, not the compiler. Outputs are
  // non-const because the plug-in may also write constant_mask.
  const clap_audio_buffer_t* audio_inputs;
  clap_audio_buffer_t* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events_t* in_events;
  const clap_output_events_t* out_events;
} clap_process_t;

// The plug-in's half of the connection. The host calls through these slots by position, so
// inserting or reordering a member would make it call the wrong function. The table is const to
// the host, while per-instance state sits behind plugin_data.
typedef struct clap_plugin {
  const clap_plugin_descriptor_t* desc;
  void* plugin_data;
  bool (*init)(const struct clap_plugin* plugin);
  void (*destroy)(const struct clap_plugin* plugin);
  // Fixes the sample rate and the range of block lengths until deactivate, so memory can be
  // allocated here for max_frames_count instead of on the audio thread.
  bool (*activate)(const struct clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const struct clap_plugin* plugin);
  bool (*start_processing)(const struct clap_plugin* plugin);
  void (*stop_processing)(const struct clap_plugin* plugin);
  void (*reset)(const struct clap_plugin* plugin);
  clap_process_status (*process)(const struct clap_plugin* plugin, const clap_process_t* process);
  // As with get_factory, the id decides the type behind the returned pointer, and null means
  // unsupported. The table is used after the call returns, so it must not be a temporary.
  const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

// Descriptors are listed by index from 0 to get_plugin_count() - 1, but creation goes by the
// descriptor's id string, so a caller reads the descriptor first and then passes its id.
typedef struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
  const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const struct clap_plugin_factory* factory,
                                                           std::uint32_t index);
  // The new instance is not ready yet: the host calls its init next and ends its life with
  // destroy, also when init fails.
  const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory, const clap_host_t* host,
                                        const char* plugin_id);
} clap_plugin_factory_t;

// Plug-in extensions.

typedef struct clap_param_info {
  clap_id id;
  clap_param_info_flags flags;
  // Comes back in the cookie field of parameter events, so whatever it points to must stay valid
  // until the host is told to rescan the parameters.
  void* cookie;
  // Fixed storage inside the record, filled by the plug-in. A name has room for 255 bytes plus the
  // terminator and the module path for 1023, so longer text must be cut before it is copied.
  char name[256];
  char module[1024];
  double min_value;
  double max_value;
  double default_value;
} clap_param_info_t;

// Only get_info works by index; the value and text calls take the id found there. A host therefore
// enumerates first and then addresses parameters by id.
typedef struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get_info)(const clap_plugin_t* plugin, std::uint32_t param_index, clap_param_info_t* param_info);
  bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
  // The capacity counts the terminator, so a 16-byte buffer holds at most 15 bytes of text. The
  // buffer belongs to the caller.
  bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  // Carries parameter events in both directions when no process call does. It must not overlap
  // with process, since both may change the same parameter state.
  void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
} clap_plugin_params_t;

typedef struct clap_audio_port_info {
  clap_id id;
  char name[256];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  // Id of the port in the other direction that may share this port's buffer, or INVALID_ID when
  // there is none. Zero would be a wrong default, as it can be a real id.
  clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t index, bool is_input, clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

typedef struct clap_audio_ports_config {
  clap_id id;
  char name[256];
  std::uint32_t input_port_count;
  std::uint32_t output_port_count;
  // A one-byte flag that says whether the channel count and port type after it apply; the output
  // side repeats the pattern with has_main_output.
  bool has_main_input;
  std::uint32_t main_input_channel_count;
  const char* main_input_port_type;
  bool has_main_output;
  std::uint32_t main_output_channel_count;
  const char* main_output_port_type;
} clap_audio_ports_config_t;

typedef struct clap_plugin_audio_ports_config {
  std::uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t index, clap_audio_ports_config_t* config);
  // Takes the id from a configuration, not its index. The port layout changes with it, so the host
  // has to read the audio ports again afterwards.
  bool (*select)(const clap_plugin_t* plugin, clap_id config_id);
} clap_plugin_audio_ports_config_t;

typedef struct clap_note_port_info {
  clap_id id;
  // A mask of the NOTE_DIALECT_ bits, whereas preferred_dialect below holds exactly one of them,
  // which should also be in this mask.
  std::uint32_t supported_dialects;
  std::uint32_t preferred_dialect;
  char name[256];
} clap_note_port_info_t;

typedef struct clap_plugin_note_ports {
  std::uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t index, bool is_input, clap_note_port_info_t* info);
} clap_plugin_note_ports_t;

// The api string decides which union member is live, so it has to be compared by content before
// the handle is read.
typedef struct clap_window {
  const char* api;
  // One 8-byte slot for all four members. The X11 handle is an integer while the others are
  // pointers, so reading the wrong member would turn a window number into an address.
  union {
    clap_nsview cocoa;
    clap_xwnd x11;
    clap_hwnd win32;
    void* ptr;
  };
} clap_window_t;

typedef struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  // The ratio matters only when preserve_aspect_ratio is set; code that divides by either number
  // should first make sure that it is not zero.
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

typedef struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  // Writes a string pointer into *api rather than copying text, so the string must outlive the
  // call; the WINDOW_API_ literals below meet that.
  bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin_t* plugin);
  bool (*set_scale)(const clap_plugin_t* plugin, double scale);
  bool (*get_size)(const clap_plugin_t* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin_t* plugin);
  bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
  // Both sizes are in-out: the caller passes the size it wants and reads back the nearest usable
  // one, which it can then give to set_size.
  bool (*adjust_size)(const clap_plugin_t* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin_t* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
  bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
  void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
  bool (*show)(const clap_plugin_t* plugin);
  bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_plugin_latency {
  std::uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_plugin_tail {
  std::uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

typedef struct clap_plugin_render {
  bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
  bool (*set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

typedef struct clap_ostream {
  void* ctx;
  // Returns the number of bytes taken, which may be fewer than asked, or a negative value on
  // error. Writers must loop: if 1000 bytes are offered and 400 come back, the remaining 600 start
  // at buffer + 400.
  std::int64_t (*write)(const struct clap_ostream* stream, const void* buffer, std::uint64_t size);
} clap_ostream_t;

typedef struct clap_istream {
  void* ctx;
  // May also deliver less than asked; 0 means the end of the stream and a negative value an error.
  // A short read alone is therefore not the end, and the reader goes on until 0.
  std::int64_t (*read)(const struct clap_istream* stream, void* buffer, std::uint64_t size);
} clap_istream_t;

typedef struct clap_plugin_state {
  bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
  bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_remote_controls_page {
  char section_name[256];
  clap_id page_id;
  char page_name[256];
  // Always eight slots; an unused one holds INVALID_ID. Leaving it zeroed would point the control
  // at the parameter with id 0 if there is one.
  clap_id param_ids[8];
  bool is_for_preset;
} clap_remote_controls_page_t;

typedef struct clap_plugin_remote_controls {
  std::uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t page_index, clap_remote_controls_page_t* page);
} clap_plugin_remote_controls_t;

typedef struct clap_voice_info {
  // Voices currently available to the patch, which must not exceed voice_capacity, the number
  // allocated.
  std::uint32_t voice_count;
  std::uint32_t voice_capacity;
  std::uint64_t flags;
} clap_voice_info_t;

typedef struct clap_plugin_voice_info {
  bool (*get)(const clap_plugin_t* plugin, clap_voice_info_t* info);
} clap_plugin_voice_info_t;

// Host extensions.

typedef struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host_t* host);
  bool (*request_resize)(const clap_host_t* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host_t* host);
  bool (*request_hide)(const clap_host_t* host);
  void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

typedef struct clap_host_latency {
  void (*changed)(const clap_host_t* host);
} clap_host_latency_t;

typedef struct clap_host_params {
  // The flags say how much the host must read again, from values alone up to the whole parameter
  // list, so the call should name the smallest set that covers the change.
  void (*rescan)(const clap_host_t* host, clap_param_rescan_flags flags);
  void (*clear)(const clap_host_t* host, clap_id param_id, clap_param_clear_flags flags);
  // Asks for parameter events to be exchanged soon. The host answers later with either params
  // flush or a process call, so pending output events must be ready for both paths.
  void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

typedef struct clap_host_voice_info {
  void (*changed)(const clap_host_t* host);
} clap_host_voice_info_t;

typedef struct clap_host_state {
  void (*mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

typedef struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host_t* host);
  bool (*is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

// Periodic calls on the main thread (the plug-in's on_timer), for hosts
// whose callback request may go unanswered.
typedef struct clap_plugin_timer_support {
  // The id is the one register_timer returned; with more than one timer registered, it is the way
  // to tell which of them fired.
  void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
  // The id is written through timer_id and has a meaning only when the call returns true; it is
  // then needed for unregister_timer.
  bool (*register_timer)(const clap_host_t* host, std::uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

} // extern "C"

// Constants, typed as the fields that carry them.
namespace hostwire::wrapper::clap {

inline constexpr std::uint32_t VERSION_MAJOR = 1;
inline constexpr std::uint32_t VERSION_MINOR = 2;
inline constexpr std::uint32_t VERSION_REVISION = 2;
// Built from the three parts above, in the order major, minor, revision that the aggregate
// expects, so a version change is made in one place.
inline constexpr clap_version_t VERSION{VERSION_MAJOR, VERSION_MINOR, VERSION_REVISION};
// All 32 bits set, 4294967295, which leaves 0 free to be an ordinary id. Tests for "no id" must
// compare with this value, not with zero.
inline constexpr clap_id INVALID_ID = 0xFFFFFFFFu;
inline constexpr int NAME_SIZE = 256;
inline constexpr int PATH_SIZE = 1024;
// Scale of clap_beattime: beat 2.5 is stored as 2.5 * 2147483648 = 5368709120. The shift starts
// from a 64-bit one because the result does not fit a signed 32-bit int.
inline constexpr std::int64_t BEATTIME_FACTOR = std::int64_t{1} << 31;
// Same scale for seconds: half a second is stored as 1073741824. Divide in floating point, since
// an integer division would drop the fraction.
inline constexpr std::int64_t SECTIME_FACTOR = std::int64_t{1} << 31;
// The EVENT_ type numbers below hold only inside this space. An event with another space_id may
// reuse the same numbers for something else and has to be skipped.
inline constexpr std::uint16_t CORE_EVENT_SPACE_ID = 0;

// Consecutive codes, not bits: 3 is PROCESS_TAIL, not a mix of 1 and 2, so compare with == and do
// not mask. Zero is the error, so a status left zeroed reads as a failure.
inline constexpr clap_process_status PROCESS_ERROR = 0;
inline constexpr clap_process_status PROCESS_CONTINUE = 1;
inline constexpr clap_process_status PROCESS_CONTINUE_IF_NOT_QUIET = 2;
inline constexpr clap_process_status PROCESS_TAIL = 3;
inline constexpr clap_process_status PROCESS_SLEEP = 4;

// Bits for header.flags; they may be combined, so a value of 3 means both are set.
inline constexpr std::uint32_t EVENT_IS_LIVE = 1;
inline constexpr std::uint32_t EVENT_DONT_RECORD = 2;

// Codes 0 to 3 share clap_event_note, and 7 and 8 share clap_event_param_gesture; the other codes
// have a record each. A switch on the type should ignore unknown numbers, as a newer host may send
// more.
inline constexpr std::uint16_t EVENT_NOTE_ON = 0;
inline constexpr std::uint16_t EVENT_NOTE_OFF = 1;
inline constexpr std::uint16_t EVENT_NOTE_CHOKE = 2;
inline constexpr std::uint16_t EVENT_NOTE_END = 3;
inline constexpr std::uint16_t EVENT_NOTE_EXPRESSION = 4;
inline constexpr std::uint16_t EVENT_PARAM_VALUE = 5;
inline constexpr std::uint16_t EVENT_PARAM_MOD = 6;
inline constexpr std::uint16_t EVENT_PARAM_GESTURE_BEGIN = 7;
inline constexpr std::uint16_t EVENT_PARAM_GESTURE_END = 8;
inline constexpr std::uint16_t EVENT_TRANSPORT = 9;
inline constexpr std::uint16_t EVENT_MIDI = 10;
inline constexpr std::uint16_t EVENT_MIDI_SYSEX = 11;
inline constexpr std::uint16_t EVENT_MIDI2 = 12;

// Values for expression_id. They are consecutive, so they can index a table once the signed number
// is known to lie between 0 and 6.
inline constexpr clap_note_expression NOTE_EXPRESSION_VOLUME = 0;
inline constexpr clap_note_expression NOTE_EXPRESSION_PAN = 1;
inline constexpr clap_note_expression NOTE_EXPRESSION_TUNING = 2;
inline constexpr clap_note_expression NOTE_EXPRESSION_VIBRATO = 3;
inline constexpr clap_note_expression NOTE_EXPRESSION_EXPRESSION = 4;
inline constexpr clap_note_expression NOTE_EXPRESSION_BRIGHTNESS = 5;
inline constexpr clap_note_expression NOTE_EXPRESSION_PRESSURE = 6;

// Bits for the flags field of clap_event_transport. A playing host with tempo and beat position
// sends 1 + 2 + 16 = 19. The first four state which fields are valid, the others the state of the
// transport.
inline constexpr std::uint32_t TRANSPORT_HAS_TEMPO = 1;
inline constexpr std::uint32_t TRANSPORT_HAS_BEATS_TIMELINE = 2;
inline constexpr std::uint32_t TRANSPORT_HAS_SECONDS_TIMELINE = 4;
inline constexpr std::uint32_t TRANSPORT_HAS_TIME_SIGNATURE = 8;
inline constexpr std::uint32_t TRANSPORT_IS_PLAYING = 16;
inline constexpr std::uint32_t TRANSPORT_IS_RECORDING = 32;
inline constexpr std::uint32_t TRANSPORT_IS_LOOP_ACTIVE = 64;
inline constexpr std::uint32_t TRANSPORT_IS_WITHIN_PRE_ROLL = 128;

// Bits that may be combined: an automatable and modulatable parameter has 32 + 1024 = 1056. The
// values are not contiguous, so a new flag must take its number from the interface and not from
// the next free bit here.
inline constexpr clap_param_info_flags PARAM_IS_STEPPED = 1;
inline constexpr clap_param_info_flags PARAM_IS_HIDDEN = 4;
inline constexpr clap_param_info_flags PARAM_IS_READONLY = 8;
inline constexpr clap_param_info_flags PARAM_IS_BYPASS = 16;
inline constexpr clap_param_info_flags PARAM_IS_AUTOMATABLE = 32;
inline constexpr clap_param_info_flags PARAM_IS_MODULATABLE = 1024;
inline constexpr clap_param_info_flags PARAM_IS_MODULATABLE_PER_NOTE_ID = 2048;

// Bits for the host's rescan call; changed values and changed texts together are 1 + 2 = 3.
inline constexpr clap_param_rescan_flags PARAM_RESCAN_VALUES = 1;
inline constexpr clap_param_rescan_flags PARAM_RESCAN_TEXT = 2;
inline constexpr clap_param_rescan_flags PARAM_RESCAN_INFO = 4;
inline constexpr clap_param_rescan_flags PARAM_RESCAN_ALL = 8;

inline constexpr std::uint32_t AUDIO_PORT_IS_MAIN = 1;
// Bits for supported_dialects: a port that takes both CLAP notes and plain MIDI reports 1 + 2 = 3.
inline constexpr std::uint32_t NOTE_DIALECT_CLAP = 1;
inline constexpr std::uint32_t NOTE_DIALECT_MIDI = 2;
inline constexpr std::uint32_t NOTE_DIALECT_MIDI_MPE = 4;
inline constexpr std::uint32_t NOTE_DIALECT_MIDI2 = 8;

inline constexpr clap_plugin_render_mode RENDER_REALTIME = 0;
inline constexpr clap_plugin_render_mode RENDER_OFFLINE = 1;

// Plain C strings, as they go straight into const char* fields such as port_type and the window's
// api. Comparing them with == would compare addresses, so a reader on the other side must compare
// the text.
inline constexpr const char* PORT_MONO = "mono";
inline constexpr const char* PORT_STEREO = "stereo";
inline constexpr const char* WINDOW_API_X11 = "x11";
inline constexpr const char* WINDOW_API_COCOA = "cocoa";
inline constexpr const char* WINDOW_API_WIN32 = "win32";

// Views, so that == with an id from the other side compares text. Building a view from a null
// pointer is undefined, so a null id must be rejected first. They come from whole literals, so
// data() is also terminated and fits the C calls.
inline constexpr std::string_view PLUGIN_FACTORY_ID = "clap.plugin-factory";
inline constexpr std::string_view EXT_AUDIO_PORTS = "clap.audio-ports";
inline constexpr std::string_view EXT_AUDIO_PORTS_CONFIG = "clap.audio-ports-config";
inline constexpr std::string_view EXT_GUI = "clap.gui";
// An id such as this one names two tables: the plug-in's get_extension answers with
// clap_plugin_latency and the host's with clap_host_latency. Which cast is right depends on which
// side was asked.
inline constexpr std::string_view EXT_LATENCY = "clap.latency";
inline constexpr std::string_view EXT_NOTE_PORTS = "clap.note-ports";
inline constexpr std::string_view EXT_PARAMS = "clap.params";
// The "/2" belongs to the id and the match is exact, so a request without the suffix is a
// different extension.
inline constexpr std::string_view EXT_REMOTE_CONTROLS = "clap.remote-controls/2";
inline constexpr std::string_view EXT_RENDER = "clap.render";
inline constexpr std::string_view EXT_STATE = "clap.state";
inline constexpr std::string_view EXT_TIMER_SUPPORT = "clap.timer-support";
inline constexpr std::string_view EXT_TAIL = "clap.tail";
inline constexpr std::string_view EXT_VOICE_INFO = "clap.voice-info";
inline constexpr std::string_view EXT_THREAD_CHECK = "clap.thread-check";

// The suffix of the maker's extension that marks window occlusion reports as
// unreliable; only its presence matters.
inline constexpr std::string_view OCCLUSION_UNRELIABLE_SUFFIX = ".native-window-occlusion-unreliable/1";

} // namespace hostwire::wrapper::clap

// Layout checks.
static_assert(sizeof(void*) == 8 && sizeof(bool) == 1 && sizeof(unsigned long) == 8 && sizeof(double) == 8);

// Takes the struct tag, which C++ accepts as a type name, and uses its text as the error message.
// Size alone is a weak test: a 32-bit field added at the end of clap_event_midi_sysex would fill
// bytes 36 to 39 and leave the size at 40.
#define HOSTWIRE_CLAP_LAYOUT(T, SIZE, ALIGN) static_assert(sizeof(T) == (SIZE) && alignof(T) == (ALIGN), #T)
// Catches what the size check cannot, such as two swapped fields of equal width. It sees positions
// only: function pointers are all 8 bytes, so a changed parameter list passes and must be compared
// by hand. A new member needs its own line here.
#define HOSTWIRE_CLAP_AT(T, M, OFF) static_assert(offsetof(T, M) == (OFF), #T "." #M)

HOSTWIRE_CLAP_LAYOUT(clap_version, 12, 4);
HOSTWIRE_CLAP_AT(clap_version, major, 0);
HOSTWIRE_CLAP_AT(clap_version, minor, 4);
HOSTWIRE_CLAP_AT(clap_version, revision, 8);

// The version ends at 12, so init moves to 16; three 8-byte pointers from there give 40.
HOSTWIRE_CLAP_LAYOUT(clap_plugin_entry, 40, 8);
HOSTWIRE_CLAP_AT(clap_plugin_entry, clap_version, 0);
HOSTWIRE_CLAP_AT(clap_plugin_entry, init, 16);
HOSTWIRE_CLAP_AT(clap_plugin_entry, deinit, 24);
HOSTWIRE_CLAP_AT(clap_plugin_entry, get_factory, 32);

HOSTWIRE_CLAP_LAYOUT(clap_plugin_factory, 24, 8);
HOSTWIRE_CLAP_AT(clap_plugin_factory, get_plugin_count, 0);
HOSTWIRE_CLAP_AT(clap_plugin_factory, get_plugin_descriptor, 8);
HOSTWIRE_CLAP_AT(clap_plugin_factory, create_plugin, 16);

HOSTWIRE_CLAP_LAYOUT(clap_plugin_descriptor, 88, 8);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, clap_version, 0);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, id, 16);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, name, 24);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, vendor, 32);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, url, 40);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, manual_url, 48);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, support_url, 56);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, version, 64);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, description, 72);
HOSTWIRE_CLAP_AT(clap_plugin_descriptor, features, 80);

// Twelve pointer-sized slots, 12 * 8 = 96, with no gaps.
HOSTWIRE_CLAP_LAYOUT(clap_plugin, 96, 8);
HOSTWIRE_CLAP_AT(clap_plugin, desc, 0);
HOSTWIRE_CLAP_AT(clap_plugin, plugin_data, 8);
HOSTWIRE_CLAP_AT(clap_plugin, init, 16);
HOSTWIRE_CLAP_AT(clap_plugin, destroy, 24);
HOSTWIRE_CLAP_AT(clap_plugin, activate, 32);
HOSTWIRE_CLAP_AT(clap_plugin, deactivate, 40);
HOSTWIRE_CLAP_AT(clap_plugin, start_processing, 48);
HOSTWIRE_CLAP_AT(clap_plugin, stop_processing, 56);
HOSTWIRE_CLAP_AT(clap_plugin, reset, 64);
HOSTWIRE_CLAP_AT(clap_plugin, process, 72);
HOSTWIRE_CLAP_AT(clap_plugin, get_extension, 80);
HOSTWIRE_CLAP_AT(clap_plugin, on_main_thread, 88);

HOSTWIRE_CLAP_LAYOUT(clap_host, 88, 8);
HOSTWIRE_CLAP_AT(clap_host, clap_version, 0);
HOSTWIRE_CLAP_AT(clap_host, host_data, 16);
HOSTWIRE_CLAP_AT(clap_host, name, 24);
HOSTWIRE_CLAP_AT(clap_host, vendor, 32);
HOSTWIRE_CLAP_AT(clap_host, url, 40);
HOSTWIRE_CLAP_AT(clap_host, version, 48);
HOSTWIRE_CLAP_AT(clap_host, get_extension, 56);
HOSTWIRE_CLAP_AT(clap_host, request_restart, 64);
HOSTWIRE_CLAP_AT(clap_host, request_process, 72);
HOSTWIRE_CLAP_AT(clap_host, request_callback, 80);

// frames_count ends at 12 and the transport pointer moves to 16. The two 32-bit counts fill 40 to
// 47 together, so in_events follows at 48 without a gap.
HOSTWIRE_CLAP_LAYOUT(clap_process, 64, 8);
HOSTWIRE_CLAP_AT(clap_process, steady_time, 0);
HOSTWIRE_CLAP_AT(clap_process, frames_count, 8);
HOSTWIRE_CLAP_AT(clap_process, transport, 16);
HOSTWIRE_CLAP_AT(clap_process, audio_inputs, 24);
HOSTWIRE_CLAP_AT(clap_process, audio_outputs, 32);
HOSTWIRE_CLAP_AT(clap_process, audio_inputs_count, 40);
HOSTWIRE_CLAP_AT(clap_process, audio_outputs_count, 44);
HOSTWIRE_CLAP_AT(clap_process, in_events, 48);
HOSTWIRE_CLAP_AT(clap_process, out_events, 56);

HOSTWIRE_CLAP_LAYOUT(clap_audio_buffer, 32, 8);
HOSTWIRE_CLAP_AT(clap_audio_buffer, data32, 0);
HOSTWIRE_CLAP_AT(clap_audio_buffer, data64, 8);
HOSTWIRE_CLAP_AT(clap_audio_buffer, channel_count, 16);
HOSTWIRE_CLAP_AT(clap_audio_buffer, latency, 20);
HOSTWIRE_CLAP_AT(clap_audio_buffer, constant_mask, 24);

HOSTWIRE_CLAP_LAYOUT(clap_input_events, 24, 8);
HOSTWIRE_CLAP_AT(clap_input_events, ctx, 0);
HOSTWIRE_CLAP_AT(clap_input_events, size, 8);
HOSTWIRE_CLAP_AT(clap_input_events, get, 16);
HOSTWIRE_CLAP_LAYOUT(clap_output_events, 16, 8);
HOSTWIRE_CLAP_AT(clap_output_events, ctx, 0);
HOSTWIRE_CLAP_AT(clap_output_events, try_push, 8);

HOSTWIRE_CLAP_LAYOUT(clap_event_header, 16, 4);
HOSTWIRE_CLAP_AT(clap_event_header, size, 0);
HOSTWIRE_CLAP_AT(clap_event_header, time, 4);
HOSTWIRE_CLAP_AT(clap_event_header, space_id, 8);
HOSTWIRE_CLAP_AT(clap_event_header, type, 10);
HOSTWIRE_CLAP_AT(clap_event_header, flags, 12);

// key ends at 26 and the double needs a multiple of 8, so 6 bytes are skipped before velocity at
// 32. Code that compares or hashes raw records would include those undefined bytes.
HOSTWIRE_CLAP_LAYOUT(clap_event_note, 40, 8);
HOSTWIRE_CLAP_AT(clap_event_note, header, 0);
HOSTWIRE_CLAP_AT(clap_event_note, note_id, 16);
HOSTWIRE_CLAP_AT(clap_event_note, port_index, 20);
HOSTWIRE_CLAP_AT(clap_event_note, channel, 22);
HOSTWIRE_CLAP_AT(clap_event_note, key, 24);
HOSTWIRE_CLAP_AT(clap_event_note, velocity, 32);

HOSTWIRE_CLAP_LAYOUT(clap_event_note_expression, 40, 8);
HOSTWIRE_CLAP_AT(clap_event_note_expression, header, 0);
HOSTWIRE_CLAP_AT(clap_event_note_expression, expression_id, 16);
HOSTWIRE_CLAP_AT(clap_event_note_expression, note_id, 20);
HOSTWIRE_CLAP_AT(clap_event_note_expression, port_index, 24);
HOSTWIRE_CLAP_AT(clap_event_note_expression, channel, 26);
HOSTWIRE_CLAP_AT(clap_event_note_expression, key, 28);
HOSTWIRE_CLAP_AT(clap_event_note_expression, value, 32);

// param_id ends at 20, which puts cookie at 24, and key ends at 42, which puts value at 48: gaps
// of 4 and 6 bytes in a 56-byte record.
HOSTWIRE_CLAP_LAYOUT(clap_event_param_value, 56, 8);
HOSTWIRE_CLAP_AT(clap_event_param_value, header, 0);
HOSTWIRE_CLAP_AT(clap_event_param_value, param_id, 16);
HOSTWIRE_CLAP_AT(clap_event_param_value, cookie, 24);
HOSTWIRE_CLAP_AT(clap_event_param_value, note_id, 32);
HOSTWIRE_CLAP_AT(clap_event_param_value, port_index, 36);
HOSTWIRE_CLAP_AT(clap_event_param_value, channel, 38);
HOSTWIRE_CLAP_AT(clap_event_param_value, key, 40);
HOSTWIRE_CLAP_AT(clap_event_param_value, value, 48);

HOSTWIRE_CLAP_LAYOUT(clap_event_param_mod, 56, 8);
HOSTWIRE_CLAP_AT(clap_event_param_mod, header, 0);
HOSTWIRE_CLAP_AT(clap_event_param_mod, param_id, 16);
HOSTWIRE_CLAP_AT(clap_event_param_mod, cookie, 24);
HOSTWIRE_CLAP_AT(clap_event_param_mod, note_id, 32);
HOSTWIRE_CLAP_AT(clap_event_param_mod, port_index, 36);
HOSTWIRE_CLAP_AT(clap_event_param_mod, channel, 38);
HOSTWIRE_CLAP_AT(clap_event_param_mod, key, 40);
HOSTWIRE_CLAP_AT(clap_event_param_mod, amount, 48);

// With no 8-byte member the alignment stays 4, so the record ends right after param_id at 20. Such
// events may follow one another at addresses not divisible by 8.
HOSTWIRE_CLAP_LAYOUT(clap_event_param_gesture, 20, 4);
HOSTWIRE_CLAP_AT(clap_event_param_gesture, header, 0);
HOSTWIRE_CLAP_AT(clap_event_param_gesture, param_id, 16);

// flags ends at 20, so the first 64-bit position starts at 24. At the end, the two 16-bit
// signature fields fill 100 to 103 and the size needs no rounding.
HOSTWIRE_CLAP_LAYOUT(clap_event_transport, 104, 8);
HOSTWIRE_CLAP_AT(clap_event_transport, header, 0);
HOSTWIRE_CLAP_AT(clap_event_transport, flags, 16);
HOSTWIRE_CLAP_AT(clap_event_transport, song_pos_beats, 24);
HOSTWIRE_CLAP_AT(clap_event_transport, song_pos_seconds, 32);
HOSTWIRE_CLAP_AT(clap_event_transport, tempo, 40);
HOSTWIRE_CLAP_AT(clap_event_transport, tempo_inc, 48);
HOSTWIRE_CLAP_AT(clap_event_transport, loop_start_beats, 56);
HOSTWIRE_CLAP_AT(clap_event_transport, loop_end_beats, 64);
HOSTWIRE_CLAP_AT(clap_event_transport, loop_start_seconds, 72);
HOSTWIRE_CLAP_AT(clap_event_transport, loop_end_seconds, 80);
HOSTWIRE_CLAP_AT(clap_event_transport, bar_start, 88);
HOSTWIRE_CLAP_AT(clap_event_transport, bar_number, 96);
HOSTWIRE_CLAP_AT(clap_event_transport, tsig_num, 100);
HOSTWIRE_CLAP_AT(clap_event_transport, tsig_denom, 102);

// The data bytes have no alignment need and follow port_index at 18. They end at 21, and the size
// is rounded up to 24, a multiple of 4.
HOSTWIRE_CLAP_LAYOUT(clap_event_midi, 24, 4);
HOSTWIRE_CLAP_AT(clap_event_midi, header, 0);
HOSTWIRE_CLAP_AT(clap_event_midi, port_index, 16);
HOSTWIRE_CLAP_AT(clap_event_midi, data, 18);

HOSTWIRE_CLAP_LAYOUT(clap_event_midi_sysex, 40, 8);
HOSTWIRE_CLAP_AT(clap_event_midi_sysex, header, 0);
HOSTWIRE_CLAP_AT(clap_event_midi_sysex, port_index, 16);
HOSTWIRE_CLAP_AT(clap_event_midi_sysex, buffer, 24);
HOSTWIRE_CLAP_AT(clap_event_midi_sysex, size, 32);

// Unlike the three MIDI bytes, the 32-bit words need a multiple of 4, so data starts at 20 and not
// 18: 20 + 16 = 36.
HOSTWIRE_CLAP_LAYOUT(clap_event_midi2, 36, 4);
HOSTWIRE_CLAP_AT(clap_event_midi2, header, 0);
HOSTWIRE_CLAP_AT(clap_event_midi2, port_index, 16);
HOSTWIRE_CLAP_AT(clap_event_midi2, data, 20);

HOSTWIRE_CLAP_LAYOUT(clap_istream, 16, 8);
HOSTWIRE_CLAP_AT(clap_istream, ctx, 0);
HOSTWIRE_CLAP_AT(clap_istream, read, 8);
HOSTWIRE_CLAP_LAYOUT(clap_ostream, 16, 8);
HOSTWIRE_CLAP_AT(clap_ostream, ctx, 0);
HOSTWIRE_CLAP_AT(clap_ostream, write, 8);

// 16 + 256 = 272 and 272 + 1024 = 1296, a multiple of 8, so the three doubles follow without a gap
// and end at 1320.
HOSTWIRE_CLAP_LAYOUT(clap_param_info, 1320, 8);
HOSTWIRE_CLAP_AT(clap_param_info, id, 0);
HOSTWIRE_CLAP_AT(clap_param_info, flags, 4);
HOSTWIRE_CLAP_AT(clap_param_info, cookie, 8);
HOSTWIRE_CLAP_AT(clap_param_info, name, 16);
HOSTWIRE_CLAP_AT(clap_param_info, module, 272);
HOSTWIRE_CLAP_AT(clap_param_info, min_value, 1296);
HOSTWIRE_CLAP_AT(clap_param_info, max_value, 1304);
HOSTWIRE_CLAP_AT(clap_param_info, default_value, 1312);

HOSTWIRE_CLAP_LAYOUT(clap_audio_port_info, 288, 8);
HOSTWIRE_CLAP_AT(clap_audio_port_info, id, 0);
HOSTWIRE_CLAP_AT(clap_audio_port_info, name, 4);
HOSTWIRE_CLAP_AT(clap_audio_port_info, flags, 260);
HOSTWIRE_CLAP_AT(clap_audio_port_info, channel_count, 264);
HOSTWIRE_CLAP_AT(clap_audio_port_info, port_type, 272);
HOSTWIRE_CLAP_AT(clap_audio_port_info, in_place_pair, 280);

// Each one-byte flag is followed by 3 unused bytes before its count: 268 to 272 and 288 to 292.
// The input count ends at 276, so its type pointer waits until 280.
HOSTWIRE_CLAP_LAYOUT(clap_audio_ports_config, 304, 8);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, id, 0);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, name, 4);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, input_port_count, 260);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, output_port_count, 264);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, has_main_input, 268);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, main_input_channel_count, 272);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, main_input_port_type, 280);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, has_main_output, 288);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, main_output_channel_count, 292);
HOSTWIRE_CLAP_AT(clap_audio_ports_config, main_output_port_type, 296);

HOSTWIRE_CLAP_LAYOUT(clap_note_port_info, 268, 4);
HOSTWIRE_CLAP_AT(clap_note_port_info, id, 0);
HOSTWIRE_CLAP_AT(clap_note_port_info, supported_dialects, 4);
HOSTWIRE_CLAP_AT(clap_note_port_info, preferred_dialect, 8);
HOSTWIRE_CLAP_AT(clap_note_port_info, name, 12);

// The four handle lines check that the unnamed union starts at 8 for whichever member is used.
HOSTWIRE_CLAP_LAYOUT(clap_window, 16, 8);
HOSTWIRE_CLAP_AT(clap_window, api, 0);
HOSTWIRE_CLAP_AT(clap_window, x11, 8);
HOSTWIRE_CLAP_AT(clap_window, cocoa, 8);
HOSTWIRE_CLAP_AT(clap_window, win32, 8);
HOSTWIRE_CLAP_AT(clap_window, ptr, 8);

HOSTWIRE_CLAP_LAYOUT(clap_gui_resize_hints, 12, 4);
HOSTWIRE_CLAP_AT(clap_gui_resize_hints, can_resize_horizontally, 0);
HOSTWIRE_CLAP_AT(clap_gui_resize_hints, can_resize_vertically, 1);
HOSTWIRE_CLAP_AT(clap_gui_resize_hints, preserve_aspect_ratio, 2);
HOSTWIRE_CLAP_AT(clap_gui_resize_hints, aspect_ratio_width, 4);
HOSTWIRE_CLAP_AT(clap_gui_resize_hints, aspect_ratio_height, 8);

// Eight 4-byte ids from 516 end at 548, where the flag sits; 549 is rounded up to 552, a multiple
// of the 4-byte alignment.
HOSTWIRE_CLAP_LAYOUT(clap_remote_controls_page, 552, 4);
HOSTWIRE_CLAP_AT(clap_remote_controls_page, section_name, 0);
HOSTWIRE_CLAP_AT(clap_remote_controls_page, page_id, 256);
HOSTWIRE_CLAP_AT(clap_remote_controls_page, page_name, 260);
HOSTWIRE_CLAP_AT(clap_remote_controls_page, param_ids, 516);
HOSTWIRE_CLAP_AT(clap_remote_controls_page, is_for_preset, 548);

HOSTWIRE_CLAP_LAYOUT(clap_voice_info, 16, 8);
HOSTWIRE_CLAP_AT(clap_voice_info, voice_count, 0);
HOSTWIRE_CLAP_AT(clap_voice_info, voice_capacity, 4);
HOSTWIRE_CLAP_AT(clap_voice_info, flags, 8);

HOSTWIRE_CLAP_LAYOUT(clap_plugin_params, 48, 8);
HOSTWIRE_CLAP_AT(clap_plugin_params, count, 0);
HOSTWIRE_CLAP_AT(clap_plugin_params, get_info, 8);
HOSTWIRE_CLAP_AT(clap_plugin_params, get_value, 16);
HOSTWIRE_CLAP_AT(clap_plugin_params, value_to_text, 24);
HOSTWIRE_CLAP_AT(clap_plugin_params, text_to_value, 32);
HOSTWIRE_CLAP_AT(clap_plugin_params, flush, 40);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_audio_ports, 16, 8);
HOSTWIRE_CLAP_AT(clap_plugin_audio_ports, count, 0);
HOSTWIRE_CLAP_AT(clap_plugin_audio_ports, get, 8);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_audio_ports_config, 24, 8);
HOSTWIRE_CLAP_AT(clap_plugin_audio_ports_config, count, 0);
HOSTWIRE_CLAP_AT(clap_plugin_audio_ports_config, get, 8);
HOSTWIRE_CLAP_AT(clap_plugin_audio_ports_config, select, 16);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_note_ports, 16, 8);
HOSTWIRE_CLAP_AT(clap_plugin_note_ports, count, 0);
HOSTWIRE_CLAP_AT(clap_plugin_note_ports, get, 8);
// Fifteen slots of 8 bytes give 120. The extension tables in this group hold function pointers
// alone, so a member's offset is its position times 8.
HOSTWIRE_CLAP_LAYOUT(clap_plugin_gui, 120, 8);
HOSTWIRE_CLAP_AT(clap_plugin_gui, is_api_supported, 0);
HOSTWIRE_CLAP_AT(clap_plugin_gui, get_preferred_api, 8);
HOSTWIRE_CLAP_AT(clap_plugin_gui, create, 16);
HOSTWIRE_CLAP_AT(clap_plugin_gui, destroy, 24);
HOSTWIRE_CLAP_AT(clap_plugin_gui, set_scale, 32);
HOSTWIRE_CLAP_AT(clap_plugin_gui, get_size, 40);
HOSTWIRE_CLAP_AT(clap_plugin_gui, can_resize, 48);
HOSTWIRE_CLAP_AT(clap_plugin_gui, get_resize_hints, 56);
HOSTWIRE_CLAP_AT(clap_plugin_gui, adjust_size, 64);
HOSTWIRE_CLAP_AT(clap_plugin_gui, set_size, 72);
HOSTWIRE_CLAP_AT(clap_plugin_gui, set_parent, 80);
HOSTWIRE_CLAP_AT(clap_plugin_gui, set_transient, 88);
HOSTWIRE_CLAP_AT(clap_plugin_gui, suggest_title, 96);
HOSTWIRE_CLAP_AT(clap_plugin_gui, show, 104);
HOSTWIRE_CLAP_AT(clap_plugin_gui, hide, 112);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_latency, 8, 8);
HOSTWIRE_CLAP_AT(clap_plugin_latency, get, 0);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_tail, 8, 8);
HOSTWIRE_CLAP_AT(clap_plugin_tail, get, 0);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_render, 16, 8);
HOSTWIRE_CLAP_AT(clap_plugin_render, has_hard_realtime_requirement, 0);
HOSTWIRE_CLAP_AT(clap_plugin_render, set, 8);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_state, 16, 8);
HOSTWIRE_CLAP_AT(clap_plugin_state, save, 0);
HOSTWIRE_CLAP_AT(clap_plugin_state, load, 8);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_remote_controls, 16, 8);
HOSTWIRE_CLAP_AT(clap_plugin_remote_controls, count, 0);
HOSTWIRE_CLAP_AT(clap_plugin_remote_controls, get, 8);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_voice_info, 8, 8);
HOSTWIRE_CLAP_AT(clap_plugin_voice_info, get, 0);

// The same rule holds for the host's tables: closed is the fifth slot, so it lies at 4 * 8 = 32.
HOSTWIRE_CLAP_LAYOUT(clap_host_gui, 40, 8);
HOSTWIRE_CLAP_AT(clap_host_gui, resize_hints_changed, 0);
HOSTWIRE_CLAP_AT(clap_host_gui, request_resize, 8);
HOSTWIRE_CLAP_AT(clap_host_gui, request_show, 16);
HOSTWIRE_CLAP_AT(clap_host_gui, request_hide, 24);
HOSTWIRE_CLAP_AT(clap_host_gui, closed, 32);
HOSTWIRE_CLAP_LAYOUT(clap_host_latency, 8, 8);
HOSTWIRE_CLAP_AT(clap_host_latency, changed, 0);
HOSTWIRE_CLAP_LAYOUT(clap_host_params, 24, 8);
HOSTWIRE_CLAP_AT(clap_host_params, rescan, 0);
HOSTWIRE_CLAP_AT(clap_host_params, clear, 8);
HOSTWIRE_CLAP_AT(clap_host_params, request_flush, 16);
HOSTWIRE_CLAP_LAYOUT(clap_host_voice_info, 8, 8);
HOSTWIRE_CLAP_AT(clap_host_voice_info, changed, 0);
HOSTWIRE_CLAP_LAYOUT(clap_host_state, 8, 8);
HOSTWIRE_CLAP_AT(clap_host_state, mark_dirty, 0);
HOSTWIRE_CLAP_LAYOUT(clap_host_thread_check, 16, 8);
HOSTWIRE_CLAP_AT(clap_host_thread_check, is_main_thread, 0);
HOSTWIRE_CLAP_AT(clap_host_thread_check, is_audio_thread, 8);
HOSTWIRE_CLAP_LAYOUT(clap_plugin_timer_support, 8, 8);
HOSTWIRE_CLAP_AT(clap_plugin_timer_support, on_timer, 0);
HOSTWIRE_CLAP_LAYOUT(clap_host_timer_support, 16, 8);
HOSTWIRE_CLAP_AT(clap_host_timer_support, register_timer, 0);
HOSTWIRE_CLAP_AT(clap_host_timer_support, unregister_timer, 8);

#undef HOSTWIRE_CLAP_LAYOUT
#undef HOSTWIRE_CLAP_AT

namespace hostwire::wrapper::clap {
static_assert(INVALID_ID == 4294967295u && NAME_SIZE == 256 && PATH_SIZE == 1024);
// Written out as numbers so that a wrong shift above cannot confirm itself.
static_assert(BEATTIME_FACTOR == 2147483648 && SECTIME_FACTOR == 2147483648);
static_assert(PROCESS_ERROR == 0 && PROCESS_CONTINUE == 1 && PROCESS_CONTINUE_IF_NOT_QUIET == 2);
// The type numbers travel in the events themselves, so shifting one would make the other side read
// a record as the wrong kind.
static_assert(EVENT_NOTE_ON == 0 && EVENT_NOTE_OFF == 1 && EVENT_NOTE_CHOKE == 2 && EVENT_NOTE_END == 3 &&
              EVENT_NOTE_EXPRESSION == 4 && EVENT_PARAM_VALUE == 5 && EVENT_PARAM_MOD == 6 &&
              EVENT_PARAM_GESTURE_BEGIN == 7 && EVENT_PARAM_GESTURE_END == 8 && EVENT_TRANSPORT == 9 &&
              EVENT_MIDI == 10 && EVENT_MIDI_SYSEX == 11 && EVENT_MIDI2 == 12);
// The lengths catch a dropped or doubled character in the two ids: "clap." has 5 and
// "plugin-factory" 14, which makes 19. A swapped letter would still pass.
static_assert(PLUGIN_FACTORY_ID.size() == 19 && EXT_REMOTE_CONTROLS.size() == 22);
} // namespace hostwire::wrapper::clap
