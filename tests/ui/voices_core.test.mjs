// Pure rules of the voices view, run in Node without a browser: the WAV encoder byte by byte,
// the recording's file name and container, the device list and the tab keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  containerExtension, elapsedText, encodeWav, microphoneConstraints, microphoneOptions, recordingFileName,
  recordingType, savedRecordingName, takeCounterText, VOICE_TABS,
} from '../../app/static/voices-core.js';

function header(buffer) {
  const view = new DataView(buffer);
  const ascii = (offset) => String.fromCharCode(...new Uint8Array(buffer, offset, 4));
  return {
    riff: ascii(0), riffSize: view.getUint32(4, true), wave: ascii(8), fmt: ascii(12), fmtSize: view.getUint32(16, true),
    format: view.getUint16(20, true), channels: view.getUint16(22, true), rate: view.getUint32(24, true),
    byteRate: view.getUint32(28, true), blockAlign: view.getUint16(32, true), bits: view.getUint16(34, true),
    data: ascii(36), dataSize: view.getUint32(40, true),
  };
}

function samples(buffer) {
  return Array.from(new Int16Array(buffer.slice(44)));
}

test('a stereo recording becomes a 16-bit PCM WAV with a 44-byte header and interleaved frames', () => {
  const left = Float32Array.from([0, 0.5, -0.5]);
  const right = Float32Array.from([1, -1, 0.25]);
  const wav = encodeWav([left, right], 48000);
  assert.equal(wav.byteLength, 44 + 3 * 2 * 2);
  assert.deepEqual(header(wav), {
    riff: 'RIFF', riffSize: 36 + 12, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1, channels: 2, rate: 48000,
    byteRate: 48000 * 4, blockAlign: 4, bits: 16, data: 'data', dataSize: 12,
  });
  // Little-endian, left before right in every frame; 0.5 scales by 32767, -0.5 by 32768.
  assert.deepEqual(samples(wav), [0, 32767, 16384, -32768, -16384, 8192]);
});

test('samples are clipped to ±1 and reach both ends of the 16-bit range exactly', () => {
  const cases = [
    [-1, -32768], [1, 32767], [-3.5, -32768], [2, 32767], [-0.25, -8192], [0.25, 8192], [Number.NaN, 0],
  ];
  const wav = encodeWav([Float32Array.from(cases.map(([sample]) => sample))], 22050);
  assert.equal(header(wav).channels, 1);
  assert.equal(header(wav).blockAlign, 2);
  assert.deepEqual(samples(wav), cases.map(([, expected]) => expected));
});

test('a recording with more than two channels keeps only the first two', () => {
  const wav = encodeWav([Float32Array.from([0.5, 0.5]), Float32Array.from([-0.5, -0.5]), Float32Array.from([1, 1])], 44100);
  assert.equal(header(wav).channels, 2);
  assert.equal(header(wav).dataSize, 2 * 2 * 2);
  assert.deepEqual(samples(wav), [16384, -16384, 16384, -16384]);
});

test('recording file names replace each run of refused characters by one hyphen and stop at 70 characters', () => {
  const cases = [
    ['', 'wav', 'Gesangsaufnahme.wav'],
    ['  ', 'wav', 'Gesangsaufnahme.wav'],
    ['Strophe: 1/2 "roh"', 'wav', 'Strophe- 1-2 -roh-.wav'],
    ['a<>|?*b', 'webm', 'a-b.webm'],
    ['x'.repeat(80), 'wav', `${'x'.repeat(70)}.wav`],
    ['Ärger 🎤', 'ogg', 'Ärger 🎤.ogg'],
  ];
  for (const [name, extension, expected] of cases) assert.equal(recordingFileName(name, extension), expected, name);
});

test('the recorder uses the first container the browser supports, else its default', () => {
  assert.equal(recordingType(() => true), 'audio/webm;codecs=opus');
  assert.equal(recordingType((type) => type.startsWith('audio/ogg')), 'audio/ogg;codecs=opus');
  assert.equal(recordingType(() => false), '');
  assert.equal(recordingType(() => { throw new Error('old browser'); }), '');
  assert.equal(containerExtension('audio/ogg;codecs=opus'), 'ogg');
  assert.equal(containerExtension('audio/webm;codecs=opus'), 'webm');
  assert.equal(containerExtension(''), 'webm');
});

test('microphones are listed by label or number, processing is off, and the chosen one is demanded', () => {
  assert.deepEqual(microphoneOptions([]), [{ value: '', label: 'Standardmikrofon' }]);
  assert.deepEqual(microphoneOptions([
    { kind: 'videoinput', deviceId: 'cam', label: 'Kamera' },
    { kind: 'audioinput', deviceId: 'a', label: '' },
    { kind: 'audioinput', deviceId: 'b', label: 'USB-Mikrofon' },
  ]), [{ value: 'a', label: 'Mikrofon 1' }, { value: 'b', label: 'USB-Mikrofon' }]);
  assert.deepEqual(microphoneConstraints(''), { audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
  assert.deepEqual(microphoneConstraints('b').audio.deviceId, { exact: 'b' });
});

test('elapsed time, counters and default names', () => {
  assert.deepEqual([0, 999, 61000, 3599000].map(elapsedText), ['00:00', '00:00', '01:01', '59:59']);
  assert.deepEqual([0, 1, 2].map(takeCounterText), ['0 AUFNAHMEN', '1 AUFNAHME', '2 AUFNAHMEN']);
  assert.deepEqual([savedRecordingName(' ', 'voice'), savedRecordingName('', 'take'), savedRecordingName(' Chor ', 'take')],
    ['Meine Stimme', 'Meine Gesangsaufnahme', 'Chor']);
});
