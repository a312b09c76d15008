// Pointer input on the viewer page's elements, shared by the browser tests and the
// viewer benchmark.

// The client point at fractions (fx, fy) of the element `selector`'s box, once the
// element is scrolled into view.
export async function pointOn(page, selector, fx, fy) {
  const element = page.locator(selector);
  await element.scrollIntoViewIfNeeded();
  const box = await element.boundingBox();
  return { x: box.x + fx * box.width, y: box.y + fy * box.height };
}

// A press at fraction `from` of the element's width, a drag in a few moves to `to`
// and a release, at fraction `fy` of its height.
export async function dragAcross(page, selector, from, to, fy) {
  const a = await pointOn(page, selector, from, fy), b = await pointOn(page, selector, to, fy);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 4 });
  await page.mouse.up();
}
