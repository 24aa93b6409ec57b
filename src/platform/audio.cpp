#include "platform/audio.h"
#include "platform/audio_output.h"

#include "platform/installed.h"
#include "platform/linux/pulse_audio.h"

namespace parlino::platform::audio {

std::string_view display_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceBusy: return "device_busy";
    case ErrorKind::DeviceChanged: return "device_changed";
    case ErrorKind::DeviceUnavailable: return "device_unavailable";
    case ErrorKind::HostUnavailable: return "host_unavailable";
    case ErrorKind::InvalidInput: return "invalid_input";
    case ErrorKind::PermissionDenied: return "permission_denied";
    case ErrorKind::RealtimeDenied: return "realtime_denied";
    case ErrorKind::ResourceExhausted: return "resource_exhausted";
    case ErrorKind::StreamInvalidated: return "stream_invalidated";
    case ErrorKind::UnsupportedConfig: return "unsupported_config";
    case ErrorKind::UnsupportedOperation: return "unsupported_operation";
    case ErrorKind::BufferDiscontinuity: return "buffer_discontinuity";
    case ErrorKind::BackendError: return "backend_error";
    case ErrorKind::Other: return "other";
  }
  return "other";
}

std::string_view kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceBusy: return "the audio device is temporarily busy";
    case ErrorKind::DeviceChanged: return "the audio route changed and the stream was rerouted";
    case ErrorKind::DeviceUnavailable: return "the audio device is no longer available";
    case ErrorKind::HostUnavailable: return "the audio server is not available";
    case ErrorKind::InvalidInput: return "invalid audio input or argument";
    case ErrorKind::PermissionDenied: return "access to the audio device was denied";
    case ErrorKind::RealtimeDenied: return "real-time audio scheduling was refused";
    case ErrorKind::ResourceExhausted: return "an operating-system resource limit was reached";
    case ErrorKind::StreamInvalidated: return "the audio stream configuration is no longer valid";
    case ErrorKind::UnsupportedConfig: return "the audio stream configuration is not supported";
    case ErrorKind::UnsupportedOperation: return "the audio operation is not supported";
    case ErrorKind::BufferDiscontinuity: return "the audio buffer overran or underran";
    case ErrorKind::BackendError: return "the audio backend reported an error";
    case ErrorKind::Other: return "an audio error occurred";
  }
  return "an audio error occurred";
}

std::string display_text(const AudioError& e) {
  return e.message ? *e.message : std::string(kind_description(e.kind));
}

namespace {

Installed<AudioHost>& host_slot() {
  static Installed<AudioHost> slot([]() -> std::shared_ptr<AudioHost> { return pulse::make_audio_host(); });
  return slot;
}
Installed<OutputMute>& mute_slot() {
  static Installed<OutputMute> slot([]() -> std::shared_ptr<OutputMute> { return pulse::make_output_mute(); });
  return slot;
}
Installed<OutputHost>& output_slot() {
  static Installed<OutputHost> slot([]() -> std::shared_ptr<OutputHost> { return pulse::make_output_host(); });
  return slot;
}
Installed<MicrophoneAuthorizer>& authorizer_slot() {
  static Installed<MicrophoneAuthorizer> slot(
      []() -> std::shared_ptr<MicrophoneAuthorizer> { return pulse::make_microphone_authorizer(); });
  return slot;
}

}  // namespace

std::shared_ptr<AudioHost> audio_host() { return host_slot().get(); }
void install_audio_host(std::shared_ptr<AudioHost> host) { host_slot().install(std::move(host)); }
std::shared_ptr<OutputMute> output_mute() { return mute_slot().get(); }
void install_output_mute(std::shared_ptr<OutputMute> mute) { mute_slot().install(std::move(mute)); }
std::shared_ptr<OutputHost> output_host() { return output_slot().get(); }
void install_output_host(std::shared_ptr<OutputHost> host) { output_slot().install(std::move(host)); }
std::shared_ptr<MicrophoneAuthorizer> microphone_authorizer() { return authorizer_slot().get(); }
void install_microphone_authorizer(std::shared_ptr<MicrophoneAuthorizer> authorizer) {
  authorizer_slot().install(std::move(authorizer));
}

}  // namespace parlino::platform::audio
