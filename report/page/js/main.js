// Draws the compile report from the JSON block #report-data. Every section is
// built on its own: a section that fails is reported in #script-errors and the
// others are still drawn. (The files in this folder are joined, in the order
// report/embed_page.cmake lists, into one function.)

// The page, top to bottom.
guard('header', renderHeader);
guard('failure', renderFailure);
guard('summary', renderSummary);
guard('memory', renderMemory);
guard('tile', renderTileSection);
guard('exchanges', renderExchanges);
document.body.setAttribute('data-rendered', 'true');
// How long parsing the data and drawing took, for bench/report_render.py.
document.body.setAttribute('data-render-ms', (performance.now() - started).toFixed(1));
