// The header: title, status and producer.

function renderHeader() {
  const failed = data.failure !== null;
  root.appendChild(el('header', { class: 'top' },
    el('h1', {}, 'Compile report: ', el('span', { id: 'title', text: data.title || 'untitled' })),
    el('span', { class: 'badge ' + (failed ? 'failed' : 'ok'), id: 'status',
      text: failed ? 'failed in ' + data.failure.stage : 'compiled' }),
    el('div', { class: 'meta' }, el('span', { id: 'producer', text: data.producer }),
      data.command ? ' · ' : '', data.command ? el('code', { text: data.command }) : null)));
}
