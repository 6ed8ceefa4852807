// Style sheets and attributes that come from a document: they may style the document's own elements,
// but never fetch anything (url(), image-set(), @import) or reach out of its shadow root (:host).

// CSS escapes undone, so that `u\72l(` is seen as the url( it is.
const unescaped = (text) =>
  text.replace(/\\([0-9a-f]{1,6})\s?|\\([\s\S])/gi, (_, hex, char) =>
    hex ? String.fromCodePoint(Math.min(parseInt(hex, 16), 0x10ffff) || 0xfffd) : char,
  );

// True when a CSS text could load a resource: a url() other than a data: URL, or any image-set() or
// src(), whose strings are URLs too. Data URLs stay: the library inlines the document's own pictures
// and fonts as data URLs.
export function fetchesSomething(text) {
  const plain = unescaped(text);
  if (/image-set\(|\bsrc\(/i.test(plain)) return true;
  return [...plain.matchAll(/url\(\s*["']?([^"')\s]*)/gi)].some((m) => !/^data:/i.test(m[1]));
}

// Longhands one by one; a shorthand holding var() keeps its text unparsed and shows in no longhand,
// so a block whose text still fetches after that is emptied.
function dropFetchingDeclarations(style) {
  for (const name of [...style]) {
    if (fetchesSomething(style.getPropertyValue(name))) style.removeProperty(name);
  }
  if (fetchesSomething(style.cssText)) style.cssText = '';
}

// Walks a rule list from the end, so that deleting a rule leaves the indexes still to come in place.
function cleanRules(list, owner) {
  for (let i = list.length - 1; i >= 0; i--) {
    const rule = list[i];
    if (rule.style) dropFetchingDeclarations(rule.style);
    // A keyframe's rules hold declarations only, and are deleted by key, not by index.
    if (owner instanceof CSSKeyframesRule) continue;
    if (rule instanceof CSSImportRule || /:host/i.test(unescaped(rule.cssText)) || (!rule.style && !rule.cssRules && fetchesSomething(rule.cssText))) {
      owner.deleteRule(i);
    } else if (rule.cssRules) {
      cleanRules(rule.cssRules, rule);
    }
  }
}

// A constructed sheet of the text's rules with all of the above taken out. Constructed sheets never
// load @import rules, and the sheet is cleaned before anything uses it.
export function inertStyleSheet(text) {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(text);
  cleanRules(sheet.cssRules, sheet);
  return sheet;
}

// An element's style attribute cleaned as above; any other attribute that holds a url() that would
// load (an SVG fill or filter does) is removed.
export function dropFetchingAttributes(element) {
  for (const { name, value } of [...element.attributes]) {
    if (name === 'style') dropFetchingDeclarations(element.style);
    else if (fetchesSomething(value)) element.removeAttribute(name);
  }
}
