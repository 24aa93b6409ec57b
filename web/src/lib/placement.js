// Where a menu panel goes: below its summary, or above when it does not fit below and there is
// more room above; clamped into the visible box.
export const GAP = 4;

export function placePanel(summaryRect, panelSize, box, alignLeft) {
  const below = box.bottom - summaryRect.bottom - GAP;
  const above = summaryRect.top - box.top - GAP;
  const up = panelSize.height > below && above > below;
  const width = Math.min(panelSize.width, box.right - box.left);
  let left = alignLeft ? summaryRect.left : summaryRect.right - width;
  left = Math.min(Math.max(left, box.left), box.right - width);
  const maxHeight = up ? above : below;
  const top = up ? summaryRect.top - GAP - Math.min(panelSize.height, maxHeight) : summaryRect.bottom + GAP;
  return { up, top, left, width, maxHeight };
}
