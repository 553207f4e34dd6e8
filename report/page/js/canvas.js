// Drawing on canvases: a sharp canvas, axes, and the tooltip.

// A canvas of `width` x `height` CSS pixels, sharp on high-density screens.
function makeCanvas(width, height, label) {
  const ratio = window.devicePixelRatio || 1;
  const canvas = el('canvas', { role: 'img', 'aria-label': label });
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  canvas.style.width = width + 'px';
  canvas.style.height = height + 'px';
  const context = canvas.getContext('2d');
  context.scale(ratio, ratio);
  context.font = '12px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif';
  context.textBaseline = 'middle';
  return { canvas: canvas, context: context, width: width, height: height };
}

// A vertical axis's title, written upwards and centred on `middle`.
function verticalTitle(c, x, middle, text) {
  c.save();
  c.translate(x, middle);
  c.rotate(-Math.PI / 2);
  c.textAlign = 'center';
  c.fillStyle = COLORS.muted;
  c.fillText(text, 0, 0);
  c.restore();
}
// The phase axis under a plot whose phases are columns `cellWidth` wide from `left`.
function phaseAxis(c, left, bottom, cellWidth, phaseCount, plotWidth) {
  c.textAlign = 'center';
  c.fillStyle = COLORS.ink;
  ticks(phaseCount - 1, cellWidth * (phaseCount - 1), 34, true).forEach(function (phase) {
    const x = left + (phase + 0.5) * cellWidth;
    c.fillText(String(phase), x, bottom + 11);
    c.beginPath(); c.moveTo(x, bottom); c.lineTo(x, bottom + 4); c.stroke();
  });
  c.fillStyle = COLORS.muted;
  c.fillText('phase', left + plotWidth / 2, bottom + 29);
}

function showTooltip(event, lines) {
  tooltip.textContent = '';
  lines.forEach(function (line, index) {
    const row = el('div', index === 0 ? {} : { class: line.dim ? 'dim' : '' });
    if (index === 0) row.appendChild(el('b', { text: line.text || line }));
    else row.textContent = line.text || line;
    tooltip.appendChild(row);
  });
  tooltip.hidden = false;
  const margin = 14;
  const box = tooltip.getBoundingClientRect();
  let x = event.clientX + margin;
  let y = event.clientY + margin;
  if (x + box.width > window.innerWidth - 4) x = event.clientX - box.width - margin;
  if (y + box.height > window.innerHeight - 4) y = event.clientY - box.height - margin;
  tooltip.style.left = Math.max(4, x) + 'px';
  tooltip.style.top = Math.max(4, y) + 'px';
}
function hideTooltip() { tooltip.hidden = true; }
