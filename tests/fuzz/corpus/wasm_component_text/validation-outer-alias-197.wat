(component $C (component $D)
    (type (instance (alias outer $C $D (component $a))))
  )
