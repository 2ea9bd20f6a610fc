// Resource ids and the names built from them.

/**
 * Parses a file id in the forms `--boot-landblock` accepts: hexadecimal digits of either case,
 * optionally after "0x" or "0X" and a "+", at most 0xFFFFFFFF.
 * @param {string} text
 * @returns {number|string} the id, or the reason it is refused
 */
export function parseFileId(text) {
  let digits = text;
  if (digits.length >= 2 && digits[0] === '0' && (digits[1] === 'x' || digits[1] === 'X')) digits = digits.slice(2);
  const refuse = (why) => `invalid hex u32 ${JSON.stringify(text)}: ${why}`;
  if (digits === '') return refuse('cannot parse integer from empty string');
  if (digits === '+' || digits === '-') return refuse('invalid digit found in string');
  if (digits[0] === '+') digits = digits.slice(1);
  if (!/^[0-9a-fA-F]+$/.test(digits)) return refuse('invalid digit found in string');
  const value = parseInt(digits, 16);
  if (value > 0xffffffff) return refuse('number too large to fit in target type');
  return value;
}

/** @param {number} id @returns {string} 8 upper-case hex digits */
export const hex8 = (id) => id.toString(16).toUpperCase().padStart(8, '0');

/** "label:0x0600127D" @param {string} label @param {number} id */
export const shardKey = (label, id) => `${label}:0x${hex8(id)}`;

/** The label with every "/" replaced by "-", as catalog and link folder names use it. */
export const namespaceSlug = (label) => label.replaceAll('/', '-');
