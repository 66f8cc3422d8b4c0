// Identities compared as the helper compares them: case dropped character by
// character with Unicode's simple lower-case mapping (no context, no locale),
// in NFC, so that an identity's lower-case form is the lower-case forms of its
// pieces.

const ASCII = /^[\x00-\x7f]*$/;

// Unicode's simple lower-case mapping of `text`, one character at a time, in
// NFC. Alone, a character lower-cases to its simple mapping, except U+0130,
// whose full mapping adds a combining dot.
export function lowerIdentity(text: string): string {
  if (ASCII.test(text)) return text.toLowerCase();
  let out = "";
  for (const c of text) out += c === "\u0130" ? "i" : c.toLowerCase();
  return out.normalize("NFC");
}

// True when a user-perceived character of `text` ends at `index`.
export function endsCharacter(text: string, index: number): boolean {
  if (index >= text.length || ASCII.test(text)) return true;
  for (const { index: start } of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) {
    if (start === index) return true;
    if (start > index) return false;
  }
  return false;
}
