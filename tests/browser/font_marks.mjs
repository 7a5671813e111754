// Whether a font draws Vietnamese letters with two marks whole, measured in
// the browser on the element's own font.

// Letters with two marks, as in the page's own texts and Vietnamese file names.
export const twoMarks = "ổ Ổ ề ễ ậ ợ ữ ắ ẫ ỗ";

// A monospaced font that lacks these letters gets them drawn from the plain
// letter and two combining marks, the second set beside the letter, in the
// next cell ("Ổ đĩa" shows as "Ổđĩa"): the ink passes the letter's advance.
// A font that draws them right keeps each within its cell, as the plain
// letters are. Measured in the element's own font, as the browser chose it.
export async function marksOutsideTheirCell(page, selector, { without = [] } = {}) {
  return page.evaluate(({ selector, letters, without }) => {
    const el = document.querySelector(selector);
    const style = getComputedStyle(el);
    const families = style.fontFamily.split(",").map((f) => f.trim())
      .filter((f) => !without.includes(f.replace(/"/g, "")));
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${style.fontWeight} ${style.fontSize} ${families.join(", ")}`;
    const spill = (s) => {
      const m = ctx.measureText(s);
      return m.actualBoundingBoxRight - m.width;
    };
    const reference = Math.max(spill("o"), spill("O"), spill("a"));
    // A horn may stick out a little; a mark in the next cell spills half a cell or more.
    const slack = ctx.measureText("o").width / 4;
    return letters.split(" ")
      .map((letter) => ({ letter, spill: +spill(letter).toFixed(2), reference: +reference.toFixed(2) }))
      .filter((x) => x.spill > x.reference + slack);
  }, { selector, letters: twoMarks, without });
}
