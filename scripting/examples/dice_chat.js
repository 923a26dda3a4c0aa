// Posts every die total to the chat and shows a screen panel with a "Roll all" button that rolls
// every die on the table.
let dice = [];

table.on('load', (event) => {
  dice = event.pieces.filter((p) => p.kind === 'die').map((p) => p.id);
  table.setPanel('dice', {
    target: 'screen',
    root: { type: 'column', children: [
      { type: 'label', text: 'Dice: ' + dice.length },
      { type: 'button', text: 'Roll all', id: 'roll' },
    ] },
  });
});

table.on('uiClick', (event) => {
  if (event.panelId === 'dice' && event.controlId === 'roll') dice.forEach((id) => table.rollDie(id));
});

table.on('diceRest', (event) => {
  table.sendChat(event.label + ' rolled ' + event.value);
});
