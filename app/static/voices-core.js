// Pure logic of the voices view: the WAV encoder for microphone recordings, the recording's file
// name and container, the device list and the texts that count and confirm. No DOM here, so that
// `node --test` runs it as it stands.

// Containers tried in this order; the first the browser can record is used.
export const RECORDING_TYPES = Object.freeze(['audio/webm;codecs=opus', 'audio/ogg;codecs=opus']);
export const RECORDING_SLICE_MS = 250;
export const RECORDING_NAME_LIMIT = 70;
export const DEFAULT_RECORDING_NAME = 'Gesangsaufnahme';
export const NO_RECORDING_DATA = 'Es wurden keine Audiodaten aufgenommen.';
export const VOICE_TABS = Object.freeze(['upload', 'voices', 'takes']);

const WAV_HEADER_BYTES = 44;

/**
 * A 16-bit PCM WAV file of the decoded `channels` (one Float32Array per channel, equal lengths) at
 * `sampleRate`. Only the first two channels are kept; samples are clipped to [-1, 1] and scaled by
 * 32768 below zero and by 32767 above, so that -1 and 1 both reach the ends of the range.
 */
export function encodeWav(channels, sampleRate) {
  const kept = channels.slice(0, 2);
  const channelCount = kept.length;
  const frames = channelCount ? Math.min(...kept.map((samples) => samples.length)) : 0;
  const dataBytes = frames * channelCount * 2;
  const buffer = new ArrayBuffer(WAV_HEADER_BYTES + dataBytes);
  const view = new DataView(buffer);
  const ascii = (offset, text) => {
    for (let index = 0; index < text.length; index += 1) view.setUint8(offset + index, text.charCodeAt(index));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channelCount, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * channelCount * 2, true);
  view.setUint16(32, channelCount * 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
  let offset = WAV_HEADER_BYTES;
  for (let frame = 0; frame < frames; frame += 1) {
    for (let channel = 0; channel < channelCount; channel += 1) {
      const sample = Math.max(-1, Math.min(1, kept[channel][frame] || 0));
      view.setInt16(offset, sample < 0 ? Math.round(sample * 32768) : Math.round(sample * 32767), true);
      offset += 2;
    }
  }
  return buffer;
}

/** First container of RECORDING_TYPES that `isSupported(type)` accepts, or '' (browser default). */
export function recordingType(isSupported) {
  return RECORDING_TYPES.find((type) => {
    try {
      return Boolean(isSupported(type));
    } catch {
      return false;
    }
  }) || '';
}

/**
 * File name of a recording: the name (or "Gesangsaufnahme") with each run of characters that
 * Windows refuses in file names replaced by one hyphen, cut to 70 characters, plus `extension`.
 */
export function recordingFileName(name, extension = 'wav') {
  const base = String(name ?? '').trim() || DEFAULT_RECORDING_NAME;
  const cleaned = Array.from(base.replace(/[/:*?"<>|]+/g, '-')).slice(0, RECORDING_NAME_LIMIT).join('');
  return `${cleaned}.${extension}`;
}

/** Extension of the recorded container when it has to be kept as it is. */
export function containerExtension(mimeType) {
  return /ogg/i.test(String(mimeType || '')) ? 'ogg' : 'webm';
}

/** Elapsed recording time as mm:ss. */
export function elapsedText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const pad = (value) => String(value).padStart(2, '0');
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

/** Entries of the microphone list from `enumerateDevices()`: `{value, label}`. */
export function microphoneOptions(devices) {
  const inputs = (devices || []).filter((device) => device.kind === 'audioinput');
  if (!inputs.length) return [{ value: '', label: 'Standardmikrofon' }];
  return inputs.map((device, index) => ({ value: device.deviceId || '', label: device.label || `Mikrofon ${index + 1}` }));
}

/** The audio constraints of a recording: the chosen device, every processing of the browser off. */
export function microphoneConstraints(deviceId) {
  const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio };
}

export function voiceCounterText(count) {
  return `${count} PROFILE`;
}

export function takeCounterText(count) {
  return `${count} ${count === 1 ? 'AUFNAHME' : 'AUFNAHMEN'}`;
}

export function deleteQuestion(kind, name) {
  return kind === 'voice'
    ? `Stimmenprofil „${name}“ und die Audiodatei wirklich löschen?`
    : `Gesangsaufnahme „${name}“ wirklich löschen?`;
}

/** The name sent when a recording is saved as `role` ('voice' or 'take'). */
export function savedRecordingName(name, role) {
  const trimmed = String(name ?? '').trim();
  if (trimmed) return trimmed;
  return role === 'voice' ? 'Meine Stimme' : 'Meine Gesangsaufnahme';
}
