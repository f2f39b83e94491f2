// Songs written straight into a running studio's database, each with a real two-second tone as its
// audio, for tests and benchmarks that need a library of a given shape without generating it.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';

const INSERT = `
import json, sqlite3, sys
rows = json.load(sys.stdin)
db = sqlite3.connect(sys.argv[1])
owner = db.execute("SELECT id FROM users WHERE username = ?", (sys.argv[2],)).fetchone()[0]
for r in rows:
    db.execute("INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, metadata_json, owner_user_id, favorite, kind)"
               " VALUES (?, 'seed', ?, ?, ?, ?, 'mp3', ?, ?, ?, ?, ?)",
               (r['id'], r['title'], r['prompt'], r['lyrics'], r['id'] + '.mp3', r['created_at'], json.dumps(r['metadata']),
                owner, r['favorite'], r['kind']))
db.commit()
`;

/**
 * Adds `rows` ({id, title, prompt, lyrics, created_at, metadata, favorite (0/1), kind}) to the
 * library of the profile `username` of the studio started by support/studio.mjs.
 */
export function seedSongs(studio, username, rows) {
  const data = path.join(studio.scratch, 'data');
  const music = path.join(data, 'music');
  mkdirSync(music, { recursive: true });
  const tone = path.join(studio.scratch, 'seed-tone.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-ac', '2', '-y', tone]);
  for (const row of rows) copyFileSync(tone, path.join(music, `${row.id}.mp3`));
  execFileSync('python3', ['-c', INSERT, path.join(data, 'velmarant.sqlite3'), username], { input: JSON.stringify(rows) });
}

/** `count` songs, newest first, with ids that sort like their index. */
export function numberedSongs(count, shape = () => ({})) {
  return Array.from({ length: count }, (_, index) => ({
    id: `seed${String(index).padStart(28, '0')}`,
    title: `Lied ${index}`,
    prompt: 'Pop',
    lyrics: '',
    created_at: new Date(Date.UTC(2026, 0, 1, 9, 0, 0) - index * 60000).toISOString().replace('Z', '+00:00'),
    metadata: { duration: 2 },
    favorite: 0,
    kind: 'song',
    ...shape(index),
  }));
}
