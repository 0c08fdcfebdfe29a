import React from "react";
import { Card } from "./ui";
import * as UI from "./ui-kit";

type Props = { title: string; onClick: () => void };

export function Panel({ title, onClick }: Props) {
  const [open, setOpen] = React.useState(false);
  return (
    <UI.Frame>
      <Card title={title} />
      <div onClick={onClick}>{open ? <Spinner /> : null}</div>
    </UI.Frame>
  );
}

export default Panel;
